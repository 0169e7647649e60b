// Crashes of a real process: the retained test application runs in a child
// (retain_crash_child.cpp) saving in every cycle, and is killed with
// SIGKILL, at random moments and at every file call of its saves in turn;
// each kill is followed by the next child's start from what the last one
// left. Every start must load a valid image that a child reported saved:
// the newest one reported or the one before it (or one saved after them
// that the kill kept from being reported), never the defaults once a save
// was reported. PLC_CRASH_KILLS sets the number of random kills (50 by
// default; the long form is 200, see README). POSIX only: fork and kill.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct Child {
  pid_t pid = -1;
  int out = -1;
  std::string pending;
};

Child spawn(const fs::path& dir, long kill_at) {
  int pipe_fds[2];
  EXPECT_EQ(::pipe(pipe_fds), 0);
  Child c;
  c.pid = ::fork();
  if (c.pid == 0) {
    ::dup2(pipe_fds[1], 1);
    ::close(pipe_fds[0]);
    ::close(pipe_fds[1]);
    const std::string at = std::to_string(kill_at);
    // Under qemu-user the child runs through the emulator too (the shell
    // and the emulator are the build machine's own programs).
    if (std::getenv("PLC_EMULATOR") != nullptr) {
      ::execl("/bin/sh", "sh", "-c", "exec $PLC_EMULATOR \"$@\"", "sh", PLC_RETAIN_CHILD, dir.c_str(), at.c_str(),
              static_cast<char*>(nullptr));
    }
    ::execl(PLC_RETAIN_CHILD, PLC_RETAIN_CHILD, dir.c_str(), at.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(pipe_fds[1]);
  c.out = pipe_fds[0];
  return c;
}

bool has_start(const std::vector<std::string>& lines) {
  return std::any_of(lines.begin(), lines.end(), [](const std::string& l) { return l.rfind("restored", 0) == 0; });
}

// Reads the child's lines until `until` passes or the child ends (or, with
// to_start, once it has reported its start).
void read_lines(Child& c, std::vector<std::string>* lines, std::chrono::steady_clock::time_point until,
                bool to_start = false) {
  while (std::chrono::steady_clock::now() < until && !(to_start && has_start(*lines))) {
    fd_set set;
    FD_ZERO(&set);
    FD_SET(c.out, &set);
    const auto left = std::chrono::duration_cast<std::chrono::microseconds>(until - std::chrono::steady_clock::now());
    timeval tv{static_cast<time_t>(left.count() / 1000000), static_cast<suseconds_t>(left.count() % 1000000)};
    if (left.count() <= 0) break;
    if (::select(c.out + 1, &set, nullptr, nullptr, &tv) <= 0) continue;
    char buffer[4096];
    const ssize_t n = ::read(c.out, buffer, sizeof buffer);
    if (n <= 0) return;
    c.pending.append(buffer, static_cast<std::size_t>(n));
    std::size_t nl;
    while ((nl = c.pending.find('\n')) != std::string::npos) {
      lines->push_back(c.pending.substr(0, nl));
      c.pending.erase(0, nl + 1);
    }
  }
}

class RetainCrash : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("plc_retain_crash_" + std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
    fs::create_directories(dir_);
  }
  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }

  // One child's life: started, killed after `run` (or by itself at file
  // call kill_at), its lines checked against what the children before it
  // reported. Returns false when the child never reported its start.
  bool round(std::chrono::microseconds run, long kill_at, const std::string& what) {
    Child c = spawn(dir_, kill_at);
    std::vector<std::string> lines;
    // The random moment counts from the start's report; a child that
    // kills itself is read until it has gone.
    read_lines(c, &lines, std::chrono::steady_clock::now() + 5s, kill_at == 0);
    if (kill_at == 0) read_lines(c, &lines, std::chrono::steady_clock::now() + run);
    ::kill(c.pid, SIGKILL);
    int status = 0;
    ::waitpid(c.pid, &status, 0);
    read_lines(c, &lines, std::chrono::steady_clock::now() + 50ms);
    ::close(c.out);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << what << ": the child died otherwise";

    bool started = false;
    std::vector<long> saved;
    for (const std::string& line : lines) {
      long count = 0, ok = 0;
      if (std::sscanf(line.c_str(), "restored %ld %ld", &count, &ok) == 2) {
        started = true;
        EXPECT_EQ(ok, 1) << what << ": the loaded values break the program's rules (count " << count << ")";
        const long floor = reported_.size() >= 2 ? reported_[reported_.size() - 2]
                           : reported_.size() == 1 ? std::min(reported_.back(), last_restored_)
                                                   : last_restored_;
        EXPECT_GE(count, floor) << what << ": loaded " << count << ", older than the newest saves reported";
        if (!reported_.empty()) {
          EXPECT_NE(count, 0) << what << ": the defaults after a reported save";
        }
        last_restored_ = count;
        reported_.clear();
      } else if (std::sscanf(line.c_str(), "saved %ld", &count) == 1) {
        saved.push_back(count);
      }
    }
    if (started) {
      ++restarts_;
      reported_ = saved;
      saves_ += static_cast<long>(saved.size());
    }
    return started;
  }

  fs::path dir_;
  std::vector<long> reported_;  // saves the last child reported
  long last_restored_ = 0;
  int restarts_ = 0;
  long saves_ = 0;
};

TEST_F(RetainCrash, KilledAtRandomMomentsEveryStartLoadsARecentSave) {
  const char* env = std::getenv("PLC_CRASH_KILLS");
  const int kills = env != nullptr ? std::atoi(env) : 50;
  std::mt19937 rng(16);
  for (int k = 0; k < kills && !HasFailure(); ++k) {
    // Most kills early in a child's life, where the first save after a
    // recovery runs; the rest anywhere in its first 30 ms.
    const auto run = std::chrono::microseconds(k % 2 == 0 ? rng() % 3000 : rng() % 30000);
    round(run, 0, "kill " + std::to_string(k));
  }
  EXPECT_TRUE(round(10ms, 0, "the last check"));
  EXPECT_GE(restarts_, kills) << "children that never started prove nothing";
  EXPECT_GE(saves_, kills / 2) << "children that never saved prove little";
  std::printf("crash test: %d random kills survived, %d restarts checked, %ld saves reported\n", kills, restarts_,
              saves_);
}

TEST_F(RetainCrash, KilledAtEveryFileCallOfItsSavesEveryStartLoadsARecentSave) {
  int points = 0;
  for (long at = 1; at <= 40 && !HasFailure(); ++at) {
    // The child before it left images behind; this one dies at call `at`
    // of its saves, then the next one loads what that left.
    round(5ms, 0, "before call " + std::to_string(at));
    if (round(0us, at, "killed at call " + std::to_string(at))) ++points;
  }
  EXPECT_TRUE(round(10ms, 0, "the last check"));
  EXPECT_GE(points, 35) << "children that never started prove nothing";
  std::printf("crash test: killed at %d file calls, %d restarts checked\n", points, restarts_);
}

}  // namespace
