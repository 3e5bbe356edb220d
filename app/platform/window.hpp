// The program's one top-level window.
#pragma once

#include <QWidget>

class QVBoxLayout;

namespace quillon::platform {

class Window : public QWidget {
  Q_OBJECT

 public:
  explicit Window(QWidget *parent = nullptr);

  // The root element shown, or nullptr while the window is empty.
  QWidget *content() const { return content_; }
  // Makes the element the window's root; the window takes ownership and
  // shows the element's title.
  void set_content(QWidget *content);

  // Shows the window and gives it focus.
  void activate();
  int activation_count() const { return activation_count_; }

 private:
  QVBoxLayout *layout_;
  QWidget *content_ = nullptr;
  int activation_count_ = 0;
};

}  // namespace quillon::platform
