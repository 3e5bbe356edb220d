// The output helper on its own: what an abandoned or failed output leaves,
// the mode of a replaced file, standard output, and a failed write named.
// (quillon-cli's --save test checks every kind of target.)
#include "quillon/output_file.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <streambuf>
#include <string>

namespace {

namespace fs = std::filesystem;

// Gives each test an empty directory of its own, so that counting its entries shows whether a
// temporary file was left behind.
class OutputFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test programs running at the same time apart, and the test's name keeps
    // the tests of one program apart.
    directory_ = ::testing::TempDir() + "output-file-test-" + std::to_string(getpid()) + "-" +
                 ::testing::UnitTest::GetInstance()->current_test_info()->name();
    // A run that was killed may have left the same name behind; its files would spoil the counts.
    fs::remove_all(directory_);
    fs::create_directory(directory_);
  }
  void TearDown() override { fs::remove_all(directory_); }

  static std::string text_of(const std::string &path) {
    std::ifstream in(path);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }
  static void write(const std::string &path, const std::string &text) {
    std::ofstream(path) << text;
  }
  // Counts direct entries only. A symbolic link counts as one entry, wherever it points.
  std::size_t entries() const {
    return static_cast<std::size_t>(
        std::distance(fs::directory_iterator(directory_), fs::directory_iterator()));
  }

  std::string directory_;
};

// The inner block matters: the output object is destroyed at its end without a commit, and the
// checks after it look at what the destructor left.
TEST_F(OutputFileTest, AnAbandonedOutputLeavesTheOldFileWholeAndNoTemporary) {
  const std::string path = directory_ + "/out.csv";
  write(path, "old\n");
  {
    std::ostringstream standard;
    quillon::OutputFile file(path, standard);
    file.stream() << "new, but never committed\n";
    // Flushes the new text to the temporary file, so the old content survives because nothing was
    // renamed, not because nothing was written.
    file.check();
    EXPECT_EQ(entries(), 2u);  // the target and the temporary beside it
  }
  EXPECT_EQ(text_of(path), "old\n");
  EXPECT_EQ(entries(), 1u);
}

TEST_F(OutputFileTest, ACommitReplacesTheFileKeepingItsMode) {
  const std::string path = directory_ + "/out.csv";
  write(path, "old\n");
  // An unusual mode, so that a match afterwards cannot come from a default: a new file under a
  // umask of 022 would get 0644.
  fs::permissions(path, fs::perms(0604));
  // The inode number is noted before the commit, because a rename puts another inode under the
  // same name while rewriting in place keeps it.
  struct stat before {};
  ASSERT_EQ(stat(path.c_str(), &before), 0);
  std::ostringstream standard;
  quillon::OutputFile file(path, standard);
  file.stream() << "new\n";
  file.commit();
  EXPECT_EQ(text_of(path), "new\n");
  EXPECT_EQ(fs::status(path).permissions(), fs::perms(0604));
  struct stat after {};
  ASSERT_EQ(stat(path.c_str(), &after), 0);
  EXPECT_NE(after.st_ino, before.st_ino);  // renamed into place, not rewritten
  EXPECT_EQ(entries(), 1u);
  EXPECT_EQ(standard.str(), "");
}

TEST_F(OutputFileTest, DashIsTheGivenStandardOutput) {
  std::ostringstream standard;
  quillon::OutputFile file("-", standard);
  EXPECT_TRUE(file.is_standard_output());
  EXPECT_EQ(file.description(), "standard output");
  file.stream() << "row\n";
  file.commit();
  EXPECT_EQ(standard.str(), "row\n");
  EXPECT_EQ(entries(), 0u);
}

TEST_F(OutputFileTest, ALinkInAChainIsFollowedToTheFileAtItsEnd) {
  write(directory_ + "/real.json", "old");
  // This link is relative to its own directory and the next one is absolute, so one chain covers
  // both ways of resolving a target.
  fs::create_symlink("real.json", directory_ + "/one");
  fs::create_symlink(directory_ + "/one", directory_ + "/two");
  std::ostringstream standard;
  quillon::OutputFile file(directory_ + "/two", standard);
  file.stream() << "new";
  file.commit();
  EXPECT_EQ(text_of(directory_ + "/real.json"), "new");
  EXPECT_TRUE(fs::is_symlink(directory_ + "/one"));
  EXPECT_TRUE(fs::is_symlink(directory_ + "/two"));
}

// Each link points to the other, so there is no final file. The exception must come from the
// constructor, before anything can be written.
TEST_F(OutputFileTest, ALinkLoopIsRefused) {
  fs::create_symlink("b", directory_ + "/a");
  fs::create_symlink("a", directory_ + "/b");
  std::ostringstream standard;
  EXPECT_THROW(quillon::OutputFile(directory_ + "/a", standard), quillon::OutputError);
}

// A stream whose every write fails, as on a full device.
class FullBuffer : public std::streambuf {
 protected:
  // Both ways into the buffer have to fail, as an insertion may pass single characters or whole
  // blocks. The stream then keeps its error state until check_written looks at it.
  int_type overflow(int_type) override { return traits_type::eof(); }
  std::streamsize xsputn(const char *, std::streamsize) override { return 0; }
};

TEST(CheckWritten, NamesTheStreamWhoseWriteFailed) {
  FullBuffer buffer;
  std::ostream stream(&buffer);
  stream << "lost";
  try {
    quillon::check_written(stream, "standard output");
    ADD_FAILURE() << "a failed write was not noticed";
  } catch (const quillon::OutputError &error) {
    // A position of 0 from rfind means the message starts with this text; whatever follows is left
    // open.
    EXPECT_EQ(std::string(error.what()).rfind("writing standard output failed", 0), 0u)
        << error.what();
  }
  // The counterpart: a stream without a failure passes, here under the default name.
  std::ostringstream fine;
  fine << "kept";
  EXPECT_NO_THROW(quillon::check_written(fine));
}

}  // namespace
