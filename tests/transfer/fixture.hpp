// Helpers shared by the transfer tests: files with known content, a recording event sink, a job
// built from a few fields, and a FIFO source that lets a test hold a copy in the middle.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "core/os/fault.hpp"
#include "core/transfer/commands.hpp"
#include "core/transfer/job.hpp"
#include "support/run_process.hpp"
#include "support/temp_tree.hpp"

namespace fernsift::testing {

namespace fs = std::filesystem;

// Deterministic bytes that differ from seed to seed.
inline std::string pattern(size_t size, uint32_t seed = 1) {
  std::string s(size, '\0');
  std::mt19937 gen(seed);
  for (size_t i = 0; i < size; i += 4) {
    const auto word = static_cast<uint32_t>(gen());
    std::memcpy(s.data() + i, &word, std::min<size_t>(4, size - i));
  }
  return s;
}

inline void write_file(const fs::path& p, std::string_view content) {
  fs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
}

inline bool exists(const fs::path& p) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(p, ec));
}

// Names in a folder, sorted; our temporary files included, SHA256SUMS left out.
inline std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) {
    // The checksum manifest a strict job writes is tested on its own.
    if (e.path().filename() != "SHA256SUMS") out.push_back(e.path().filename());
  }
  std::sort(out.begin(), out.end());
  return out;
}

inline bool has_temp_files(const fs::path& dir) {
  for (const auto& n : names_in(dir)) {
    if (n.rfind(".fernsift-", 0) == 0) return true;
  }
  return false;
}

struct Event {
  std::string name;
  std::string payload;
};

// Records every event; `hook` (if set) runs inside the send, on the sending thread.
class Recorder {
 public:
  std::function<void(const Event&)> hook;

  EventSink sink() {
    return [this](std::string_view name, std::string_view payload) {
      Event e{std::string(name), std::string(payload)};
      {
        std::lock_guard lock(mutex_);
        events_.push_back(e);
      }
      if (hook) hook(e);
    };
  }
  std::vector<Event> events(std::string_view name = "") {
    std::lock_guard lock(mutex_);
    std::vector<Event> out;
    for (const auto& e : events_) {
      if (name.empty() || e.name == name) out.push_back(e);
    }
    return out;
  }

 private:
  std::mutex mutex_;
  std::vector<Event> events_;
};

// A parsed JSON object with typed field access (tests only).
class Parsed {
 public:
  explicit Parsed(const std::string& json) : root_(parser_.parse(json).value()) {}
  uint64_t u64(std::string_view key) const { return root_[key].get_uint64().value(); }
  std::string text(std::string_view key) const {
    return std::string(root_[key].get_string().value());
  }
  bool is_null(std::string_view key) const { return root_[key].is_null(); }

 private:
  simdjson::dom::parser parser_;
  simdjson::dom::element root_;
};

struct JobSpec {
  JobSpec(std::vector<CopyTask> f, std::string o, VerifyMode v = VerifyMode::normal,
          OperationMode op = OperationMode::copy, ConflictMode c = ConflictMode::skip,
          bool s = false, std::optional<uint32_t> p = std::nullopt)
      : files(std::move(f)),
        out(std::move(o)),
        verify(v),
        operation(op),
        conflict(c),
        sidecars(s),
        parallel(p) {}

  std::vector<CopyTask> files;
  std::string out;
  VerifyMode verify;
  OperationMode operation;
  ConflictMode conflict;
  bool sidecars;
  std::optional<uint32_t> parallel;
  bool shot_files = false;
  std::optional<bool> manifest;

  JobOptions options() const {
    return JobOptions{files,    out,      verify,    operation, conflict,
                      sidecars, parallel, shot_files, manifest};
  }
};

inline CopyReport run_job(const JobSpec& spec, Recorder& rec) {
  auto report = execute_copy(spec.options(), rec.sink());
  if (!report) throw std::runtime_error("execute_copy failed: " + report.error());
  return *report;
}

inline std::string read_all(const fs::path& p) { return read_file(p); }

// Waits (up to 20 s) until `ready` holds.
inline bool wait_for(const std::function<bool()>& ready) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!ready()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// The size of the first temporary file of ours in dir, or -1.
inline long long temp_file_size(const fs::path& dir) {
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) {
    if (e.path().filename().string().rfind(".fernsift-", 0) == 0) {
      const auto size = fs::file_size(e.path(), ec);
      return ec ? -1 : static_cast<long long>(size);
    }
  }
  return -1;
}

// Runs `action` inside every call of one operation at the operating-system seam, on the thread
// that makes it, until the scope ends: a test acts while a copy is certainly in progress.
class DuringCalls {
 public:
  DuringCalls(os::fault::Op op, std::function<void()> action) {
    os::fault::arm_pause(op, 1, std::move(action), /*repeat=*/true);
  }
  ~DuringCalls() { os::fault::disarm_all(); }
  DuringCalls(const DuringCalls&) = delete;
  DuringCalls& operator=(const DuringCalls&) = delete;
};

// Flips the first byte of our temporary files in `dir` that have reached `size` bytes: a device
// that acknowledged a write it did not make. Answers whether one was found.
inline bool corrupt_finished_temp(const fs::path& dir, uint64_t size) {
  bool found = false;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) {
    const std::string name = e.path().filename();
    if (name.rfind(".fernsift-", 0) != 0 || fs::file_size(e.path(), ec) != size || size == 0) {
      continue;
    }
    const int fd = ::open(e.path().c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) continue;
    char c = 0;
    if (::pread(fd, &c, 1, 0) == 1) {
      c = static_cast<char>(c ^ 0x5a);
      found = ::pwrite(fd, &c, 1, 0) == 1 || found;
    }
    ::close(fd);
  }
  return found;
}

// The operation a copy moves its bytes with: the kernel's copy, or reads when hashing.
inline os::fault::Op copy_op(VerifyMode verify) {
  return verify == VerifyMode::strict ? os::fault::Op::read : os::fault::Op::copy_range;
}

// A named pipe used as a source: the copy reads what the test writes and waits in between, so a
// test can act while a copy is certainly in progress. Held open for writing by the test.
class FifoSource {
 public:
  explicit FifoSource(const fs::path& path) : path_(path) {
    if (::mkfifo(path.c_str(), 0644) != 0) throw std::runtime_error("mkfifo failed");
    fd_ = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  }
  ~FifoSource() { close(); }
  FifoSource(const FifoSource&) = delete;
  FifoSource& operator=(const FifoSource&) = delete;

  void write(std::string_view data) const {
    size_t done = 0;
    while (done < data.size()) {
      const ssize_t n = ::write(fd_, data.data() + done, data.size() - done);
      if (n <= 0) throw std::runtime_error("fifo write failed");
      done += static_cast<size_t>(n);
    }
  }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  fs::path path_;
  int fd_ = -1;
};

}  // namespace fernsift::testing
