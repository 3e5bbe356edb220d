// quillon-cli as a program with --format json: stdout and stderr hold JSON
// only, also the lines the driver and the slot I/O service write on their
// own (a damaged slot, a driver lock file that cannot be used).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "process_harness.hpp"
#include "zuksdk/shared_backplane.hpp"

namespace {

using harness::NamedBackplane;
using zuksdk::SharedBackplane;

constexpr int kDamagedSlot = 2;

void write_at(const std::string &path, std::size_t at, const std::vector<unsigned char> &bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT, 0600);
  ASSERT_GE(fd, 0) << path;
  ASSERT_EQ(::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(at)),
            static_cast<ssize_t>(bytes.size()));
  ::close(fd);
}

// Noise over the slot's channels in its current copy: the slot fails its
// checksum and reads as empty, and the service says so on stderr.
void damage_slot(const std::string &backplane) {
  const auto [at, size] = SharedBackplane::open(backplane)->current_copy_range(kDamagedSlot);
  constexpr std::size_t kSkip = 32;  // past the slot flags, generation and firmware
  constexpr std::size_t kNoise = 64;
  ASSERT_LE(kSkip + kNoise, size);
  write_at(backplane, at + kSkip, std::vector<unsigned char>(kNoise, 0xA5));
}

// A driver lock file of the wrong size: the driver says so and takes a lock
// of its own.
void garbage_lock(const std::string &backplane) {
  SharedBackplane::open(backplane);
  write_at(backplane + ".lock", 0, std::vector<unsigned char>(100, 0x5A));
}

struct JsonCase {
  const char *name;
  std::function<void(const std::string &)> setup;
  std::vector<std::string> args;
  int code;
  const char *err_has;  // in one of the objects on stderr
};

class JsonOnly : public ::testing::TestWithParam<JsonCase> {};

TEST_P(JsonOnly, StdoutAndStderrHoldJsonOnly) {
  const JsonCase &c = GetParam();
  NamedBackplane backplane;
  c.setup(backplane.path);
  std::vector<std::string> args{QUILLON_CLI};
  args.insert(args.end(), c.args.begin(), c.args.end());
  const auto result = harness::run(args, backplane.path);
  EXPECT_EQ(result.code, c.code) << result.err;
  std::istringstream out(result.out);
  for (std::string line; std::getline(out, line);) {
    EXPECT_TRUE(nlohmann::json::accept(line)) << "stdout: " << line;
  }
  std::istringstream err(result.err);
  int objects = 0;
  for (std::string line; std::getline(err, line); ++objects) {
    ASSERT_TRUE(nlohmann::json::accept(line)) << "stderr: " << line;
    const auto object = nlohmann::json::parse(line);
    ASSERT_TRUE(object.is_object()) << line;
    EXPECT_TRUE(object.contains("program")) << line;
  }
  EXPECT_GT(objects, 0);
  EXPECT_NE(result.err.find(c.err_has), std::string::npos) << result.err;
}

const JsonCase kCases[] = {
    {"DamagedSlotRead",
     damage_slot,
     {"read", "--slot", "2", "--format", "json"},
     1,
     "\"program\":\"zuksdk_uwp\",\"warning\":\"slot 2 of the simulated backplane"},
    {"DamagedSlotInTheList",
     damage_slot,
     {"slots", "-f", "json"},
     0,
     "\"program\":\"quillon-cli\",\"note\":\"slot 2 of the simulated backplane"},
    {"DamagedSlotLeftOutOfAll",
     damage_slot,
     {"read", "--slot", "all", "--channel", "0", "--format=json"},
     0,
     "is damaged"},
    {"GarbageLockFile",
     garbage_lock,
     {"read", "-s", "0", "-c", "0", "-f", "json"},
     0,
     "\"program\":\"zuk_Vorell_UWP_x64\",\"warning\":\"driver lock "},
    {"GarbageLockFileAndAnError",
     garbage_lock,
     {"read", "--slot", "3", "--format", "json"},
     1,
     "\"error\":\"slot 3 is empty"},
};

INSTANTIATE_TEST_SUITE_P(Diagnostics, JsonOnly, ::testing::ValuesIn(kCases),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
