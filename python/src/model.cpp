// quillon._model: the module of a slot for Python, over the same functions
// every other program reaches modules through (quillon/module.hpp,
// change.hpp, profile.hpp, presence.hpp, latch_events.hpp). The typed
// objects, iterators and documentation of the public face are in
// quillon/_module.py; this file hands plain values (dicts, lists, ints,
// None) across and raises the package's exceptions (quillon/_errors.py).
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <array>
#include <cstddef>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quillon/change.hpp"
#include "quillon/driver_calls.hpp"
#include "quillon/fields.hpp"
#include "quillon/latch_events.hpp"
#include "quillon/module.hpp"
#include "quillon/presence.hpp"
#include "quillon/profile.hpp"

namespace py = pybind11;

namespace {

using quillon::Feature;
using quillon::Field;
using quillon::Generation;

// The name of each feature in Python (quillon.Feature's values).
constexpr std::array<std::pair<std::string_view, Feature>, 8> kFeatureNames{{
    {"counter", Feature::Counter},
    {"low_pass_filter", Feature::LowPassFilter},
    {"external_trigger", Feature::ExternalTrigger},
    {"trigger_output", Feature::TriggerOutput},
    {"index_latched_position", Feature::IndexLatchedPosition},
    {"clear_latched_index", Feature::ClearLatchedIndex},
    {"index_latch_enable", Feature::IndexLatchEnable},
    {"frequency", Feature::Frequency},
}};

std::string_view feature_name(Feature feature) {
  for (const auto &[name, value] : kFeatureNames) {
    if (value == feature) return name;
  }
  return "counter";
}

// Raises the exception class `name` of quillon._errors, made with `args`.
template <typename... Args>
[[noreturn]] void raise(const char *name, Args &&...args) {
  const py::object type = py::module_::import("quillon._errors").attr(name);
  const py::object error = type(std::forward<Args>(args)...);
  PyErr_SetObject(type.ptr(), error.ptr());
  throw py::error_already_set();
}

Feature feature_of(const std::string &name) {
  for (const auto &[key, value] : kFeatureNames) {
    if (key == name) return value;
  }
  std::string known;
  for (const auto &[key, value] : kFeatureNames) {
    known += (known.empty() ? "" : ", ") + std::string(key);
  }
  throw py::value_error("no feature \"" + name + "\"; the features are " + known);
}

const Field *setting_field(std::string_view key, bool slot_wide) {
  for (const Field *field : slot_wide ? quillon::slot_fields() : quillon::channel_fields()) {
    if (field->key == key) return field;
  }
  return nullptr;
}

// A Python value as the field table's checks take a JSON value: an int or a
// bool as a JSON integer or boolean (an int beyond 64 bits as a number the
// check refuses), anything else as the JSON text of its str(), which the
// check refuses naming it.
quillon::FieldInput field_input(const py::handle &value) {
  if (py::isinstance<py::bool_>(value)) return nlohmann::json(value.cast<bool>());
  if (py::isinstance<py::int_>(value)) {
    int overflow = 0;
    const long long number = PyLong_AsLongLongAndOverflow(value.ptr(), &overflow);
    if (overflow == 0) return nlohmann::json(number);
    return nlohmann::json(value.cast<double>());
  }
  return nlohmann::json(std::string(py::str(value)));
}

// The value checked against the field's row for the generation; raises
// Refused naming the field.
int checked_value(const Field &field, const py::handle &value, Generation generation, int channel) {
  const quillon::Checked<int> checked =
      quillon::check(quillon::field_for(field, generation), field_input(value));
  if (!checked) raise("Refused", checked.error(), std::string(field.key), channel);
  return *checked;
}

py::object optional_int(const std::optional<int> &value) {
  return value ? py::object(py::int_(*value)) : py::object(py::none());
}

py::dict channel_dict(const quillon::ChannelSettings &settings) {
  py::dict values;
  for (const Field *field : quillon::channel_fields()) {
    values[py::str(std::string(field->key))] = optional_int(settings.*(field->channel_member));
  }
  return values;
}

py::dict settings_dict(const quillon::SlotSettings &settings) {
  py::dict values;
  py::list channels;
  for (const quillon::ChannelSettings &channel : settings.channels) {
    channels.append(channel_dict(channel));
  }
  values["channels"] = channels;
  for (const Field *field : quillon::slot_fields()) {
    values[py::str(std::string(field->key))] = optional_int(settings.*(field->slot_member));
  }
  return values;
}

py::dict field_dict(const Field &field) {
  py::dict row;
  row["key"] = std::string(field.key);
  row["title"] = std::string(field.title);
  row["unit"] = std::string(field.unit);
  row["min"] = field.min;
  row["max"] = field.max;
  row["feature"] = std::string(feature_name(field.feature));
  row["on_off"] = field.on_off;
  py::list meanings;
  for (const std::string_view meaning : quillon::code_meanings(field)) {
    meanings.append(std::string(meaning));
  }
  row["meanings"] = meanings;
  row["slot_wide"] = field.slot_member != nullptr;
  row["availability"] = quillon::availability_text(field);
  return row;
}

// The setting fields, each in the row that holds for the generation (the
// inversion's width), or the widest rows when none is given.
py::list fields(const std::optional<std::string> &generation) {
  py::list rows;
  for (const Field *field : quillon::setting_fields()) {
    if (generation == std::string("Vorell")) {
      rows.append(field_dict(quillon::field_for(*field, Generation::Vorell)));
    } else {
      rows.append(field_dict(*field));
    }
  }
  return rows;
}

// The message the field table gives for a value, or None when it is
// allowed: what the ctypes binding checks before calling the driver.
py::object check_value(const std::string &key, const py::handle &value, const std::string &label) {
  const Field *field = setting_field(key, false);
  if (field == nullptr) field = setting_field(key, true);
  if (field == nullptr) throw py::value_error("no setting \"" + key + "\"");
  const quillon::Checked<int> checked = quillon::check(*field, field_input(value), label);
  if (checked) return py::none();
  return py::str(checked.error());
}

std::string event_key(quillon::LatchEventKind kind) {
  return std::string(quillon::latch_event_key(kind));
}

// The module in a slot, opened with attach_slot.
class Attached {
 public:
  explicit Attached(int slot) : presence_(open(slot)) {}

  int slot() const { return info().slot; }
  std::string generation() const { return quillon::generation_name(info().generation); }
  int firmware() const { return info().firmware; }
  std::string text() const { return quillon::module_text(info()); }

  bool has(const std::string &feature) const {
    return quillon::has_feature(feature_of(feature), info().generation, info().firmware);
  }
  std::string lacking(const std::string &feature) const {
    return quillon::lacking_text(feature_of(feature), info().generation, info().firmware);
  }

  // The presence check every call makes first; raises ModuleGone.
  void require() const {
    const quillon::PresenceCheck::Result result = presence_.check();
    if (result.state != quillon::PresenceCheck::State::Present) {
      raise("ModuleGone", result.reason, slot(), state_name(result.state));
    }
  }

  py::dict settings() const {
    require();
    return settings_dict(quillon::slot_settings(slot()));
  }

  // `channels` maps a channel to its settings by key (and
  // "clear_latched_index"); `slot_settings` the slot's own by key.
  void change(const py::dict &channels, const py::dict &slot_settings) const {
    require();
    const quillon::SlotChange change = make_change(channels, slot_settings);
    if (const std::optional<quillon::ChangeProblem> problem =
            quillon::check_change(change, info())) {
      refuse(*problem);
    }
    require();
    apply(change);
  }

  std::string profile_text() const {
    require();
    try {
      return quillon::to_text(quillon::read_profile(info()));
    } catch (const quillon::Refusal &refusal) {
      raise("refusal", refusal.call, refusal.code);
    } catch (const std::runtime_error &unsaved) {
      // A setting holds nothing a profile could bring back.
      raise("QuillonError", std::string(unsaved.what()));
    }
  }

  // Applies a profile's text, read with the one JSON reader; `name` names
  // the text in the messages. Nothing is sent when the text, or the
  // profile for this module, is refused.
  void apply_profile(const std::string &text, const std::string &name) const {
    require();
    const quillon::Checked<quillon::Profile> profile = quillon::parse_profile(text);
    if (!profile) raise("ProfileError", name + ": " + profile.error() + "; nothing was sent");
    if (const std::optional<std::string> problem = quillon::mismatch(*profile, info())) {
      raise("ProfileError", name + ": " + *problem + "; nothing was sent");
    }
    const quillon::SlotChange change = quillon::profile_change(*profile);
    if (const std::optional<quillon::ChangeProblem> problem =
            quillon::check_change(change, info())) {
      refuse(*problem);
    }
    require();
    apply(change);
  }

  std::string apply_warning() const { return quillon::apply_warning(info().generation); }

  py::list read() const {
    require();
    py::list channels;
    for (const quillon::ChannelReading &reading : read_slot())
      channels.append(reading_dict(reading));
    return channels;
  }

  // One cycle of the event detector: the slot read, then the presence
  // check, both fed to the detector. Returns (events, state): events as
  // (channel, key, words, value); state "present", "powered up",
  // "not answering" or "replaced". A module found powered up is opened again
  // (which sets it up) after its reset event; one that is gone or replaced
  // raises ModuleGone.
  py::tuple poll_events() {
    const quillon::SlotReading reading = read_slot();
    const quillon::PresenceCheck::Result result = presence_.check();
    const std::vector<quillon::LatchEvent> events = detector_.feed(reading, result.state);
    using State = quillon::PresenceCheck::State;
    if (result.state == State::NotAnswering || result.state == State::Replaced) {
      raise("ModuleGone", result.reason, slot(), state_name(result.state));
    }
    py::list found;
    for (const quillon::LatchEvent &event : events) {
      found.append(py::make_tuple(event.channel, event_key(event.kind),
                                  std::string(quillon::latch_event_words(event.kind)),
                                  event.value));
    }
    if (result.state == State::PoweredUp) reopen();
    return py::make_tuple(found, state_name(result.state));
  }

  void rebase_events() { detector_.rebase(); }

 private:
  static quillon::SlotInfo open(int slot) {
    const quillon::Checked<int> number = quillon::check(quillon::field::kSlot, slot);
    if (!number) raise("Refused", number.error(), "slot", -1);
    std::optional<quillon::SlotInfo> info;
    try {
      info = quillon::attach_slot(slot);
    } catch (const quillon::Refusal &refusal) {
      raise("refusal", refusal.call, refusal.code);
    }
    if (!info) raise("EmptySlot", quillon::empty_slot_text(slot), slot);
    return *info;
  }

  // Opens the slot again after a power-up, which sets a Marden up; a slot
  // found empty by then raises ModuleGone.
  void reopen() {
    const int number = slot();
    std::optional<quillon::SlotInfo> info;
    try {
      info = quillon::attach_slot(number);
    } catch (const quillon::Refusal &refusal) {
      raise("refusal", refusal.call, refusal.code);
    }
    if (!info) raise("ModuleGone", quillon::empty_slot_text(number), number, "not answering");
    presence_ = quillon::PresenceCheck(*info);
  }

  static const char *state_name(quillon::PresenceCheck::State state) {
    switch (state) {
      case quillon::PresenceCheck::State::Present:
        return "present";
      case quillon::PresenceCheck::State::NotAnswering:
        return "not answering";
      case quillon::PresenceCheck::State::Replaced:
        return "replaced";
      case quillon::PresenceCheck::State::PoweredUp:
        return "powered up";
    }
    return "present";
  }

  const quillon::SlotInfo &info() const { return presence_.opened(); }

  [[noreturn]] static void refuse(const quillon::ChangeProblem &problem) {
    raise("Refused", problem.message + "; nothing was sent", problem.field, problem.channel);
  }

  void apply(const quillon::SlotChange &change) const {
    try {
      quillon::apply_change(change, info());
    } catch (const quillon::ChangeRefused &refused) {
      refuse(refused.problem);
    } catch (const quillon::Refusal &refusal) {
      raise("refusal", refusal.call, refusal.code);
    }
  }

  quillon::SlotChange make_change(const py::dict &channels, const py::dict &slot_settings) const {
    quillon::SlotChange change;
    const Generation generation = info().generation;
    for (const auto &[channel_key, settings] : channels) {
      const int channel = checked_value(quillon::field::kChannel, channel_key, generation, -1);
      quillon::ChannelChange &target = change.channel(channel);
      for (const auto &[key, value] : settings.cast<py::dict>()) {
        const std::string name = py::str(key);
        if (name == "clear_latched_index") {
          target.clear_latched_index = value.cast<bool>();
          continue;
        }
        const Field *field = setting_field(name, false);
        if (field == nullptr)
          raise("Refused", "no channel setting \"" + name + "\"", name, channel);
        target.*(field->channel_member) = checked_value(*field, value, generation, channel);
      }
    }
    for (const auto &[key, value] : slot_settings) {
      const std::string name = py::str(key);
      const Field *field = setting_field(name, true);
      if (field == nullptr) raise("Refused", "no slot setting \"" + name + "\"", name, -1);
      change.*(field->slot_member) = checked_value(*field, value, generation, -1);
    }
    return change;
  }

  quillon::SlotReading read_slot() const {
    quillon::SlotReading reading{};
    try {
      for (int channel = 0; channel < quillon::kChannelCount; ++channel) {
        reading.at(static_cast<std::size_t>(channel)) = quillon::read_channel(slot(), channel);
      }
    } catch (const quillon::Refusal &refusal) {
      raise("refusal", refusal.call, refusal.code);
    }
    return reading;
  }

  static py::dict reading_dict(const quillon::ChannelReading &reading) {
    py::dict values;
    values["channel"] = reading.channel;
    values["position"] = reading.position;
    values["status"] = reading.status;
    values["index"] = optional_int(reading.index);
    values["index_latched_position"] = optional_int(reading.index_latched_position);
    values["ext_trig_latched_position"] = optional_int(reading.ext_trig_latched_position);
    values["next_position"] = optional_int(reading.next_position);
    values["frequency_hz"] = reading.frequency_hz ? py::object(py::float_(*reading.frequency_hz))
                                                  : py::object(py::none());
    values["latched"] = optional_int(reading.latched);
    values["latch_enabled"] = optional_int(reading.latch_enabled);
    return values;
  }

  quillon::PresenceCheck presence_;
  quillon::LatchEventDetector detector_;
};

}  // namespace

PYBIND11_MODULE(_model, module) {
  module.doc() =
      "The module of a slot over the functions every Quillon program shares; "
      "quillon.Module is its public face.";
  module.def("fields", &fields, py::arg("generation") = py::none(),
             "The setting fields of the field table as dicts, channel settings first.");
  module.def("check_value", &check_value, py::arg("key"), py::arg("value"), py::arg("label"),
             "The field table's message for a value of the setting `key`, or None when the "
             "value is allowed.");
  module.def(
      "features",
      [] {
        std::vector<std::string> names;
        names.reserve(kFeatureNames.size());
        for (const auto &[name, feature] : kFeatureNames) names.emplace_back(name);
        return names;
      },
      "The names of the features a module may have.");
  py::class_<Attached>(module, "Attached", "A slot opened with attach_slot.")
      .def(py::init<int>(), py::arg("slot"))
      .def_property_readonly("slot", &Attached::slot)
      .def_property_readonly("generation", &Attached::generation)
      .def_property_readonly("firmware", &Attached::firmware)
      .def("text", &Attached::text)
      .def("has", &Attached::has, py::arg("feature"))
      .def("lacking", &Attached::lacking, py::arg("feature"))
      .def("require", &Attached::require)
      .def("settings", &Attached::settings)
      .def("change", &Attached::change, py::arg("channels"), py::arg("slot_settings"))
      .def("profile_text", &Attached::profile_text)
      .def("apply_profile", &Attached::apply_profile, py::arg("text"), py::arg("name"))
      .def("apply_warning", &Attached::apply_warning)
      .def("read", &Attached::read)
      .def("poll_events", &Attached::poll_events)
      .def("rebase_events", &Attached::rebase_events);
}
