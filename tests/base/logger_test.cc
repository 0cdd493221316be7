// The process logger: the form of a line, and lines that several threads
// write at once each arriving whole, in one piece, with their time stamp.

#include "base/logger.h"

#include <gtest/gtest.h>
#include <stdio.h>
#include <unistd.h>

#include <cstddef>
#include <ctime>
#include <latch>
#include <regex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

namespace base {
namespace {

// Sends standard error into a temporary file for as long as it lives, so a
// test can read what LogLine wrote. A file rather than a pipe: the lines of
// a whole test fit without a reader thread draining them.
class CapturedStderr {
 public:
  CapturedStderr() {
    file_ = tmpfile();
    if (file_ == nullptr) return;
    saved_ = dup(STDERR_FILENO);
    if (saved_ >= 0) dup2(fileno(file_), STDERR_FILENO);
  }
  ~CapturedStderr() {
    Restore();
    if (file_ != nullptr) fclose(file_);
  }
  CapturedStderr(const CapturedStderr&) = delete;
  CapturedStderr& operator=(const CapturedStderr&) = delete;

  bool ok() const { return file_ != nullptr && saved_ >= 0; }

  // Puts the original standard error back and returns what was captured.
  std::string Finish() {
    Restore();
    std::string text;
    if (file_ == nullptr) return text;
    rewind(file_);
    char chunk[4096];
    size_t got;
    while ((got = fread(chunk, 1, sizeof chunk, file_)) > 0) {
      text.append(chunk, got);
    }
    return text;
  }

 private:
  void Restore() {
    if (saved_ < 0) return;
    dup2(saved_, STDERR_FILENO);
    close(saved_);
    saved_ = -1;
  }

  FILE* file_ = nullptr;
  int saved_ = -1;
};

TEST(LogLineTest, LinesOfConcurrentThreadsArriveWhole) {
  constexpr int kThreads = 8;
  constexpr int kLines = 200;
  // Lines of many lengths, up to a few kilobytes, so that one written in
  // more than one piece would likely be split by another thread's line.
  auto message = [](int thread, int line) {
    std::string text = "thread " + std::to_string(thread) + " line " +
                       std::to_string(line) + " ";
    text.append(static_cast<size_t>((thread * 131 + line * 17) % 6000),
                static_cast<char>('a' + thread));
    return text;
  };

  CapturedStderr captured;
  ASSERT_TRUE(captured.ok());
  {
    std::latch start(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        start.arrive_and_wait();
        for (int i = 0; i < kLines; ++i) LogLine(message(t, i));
      });
    }
    for (std::thread& thread : threads) thread.join();
  }
  const std::string text = captured.Finish();

  ASSERT_FALSE(text.empty());
  EXPECT_EQ(text.back(), '\n') << "the last line is cut off";
  // Every message that was written, with the thread and position it came
  // from.
  std::unordered_map<std::string, std::pair<int, int>> written;
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kLines; ++i) written[message(t, i)] = {t, i};
  }
  const std::regex stamp(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d )");
  constexpr size_t kStampSize = 20;
  // The next line expected of each thread: one thread's lines keep their
  // order, since LogLine returns only once its line is written.
  std::vector<int> next(kThreads, 0);
  size_t count = 0;
  size_t begin = 0;
  while (begin < text.size()) {
    size_t end = text.find('\n', begin);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(begin, end - begin);
    begin = end + 1;
    ++count;
    const std::string shown = line.substr(0, 80);
    if (!std::regex_match(line.substr(0, kStampSize), stamp)) {
      ADD_FAILURE() << "no time stamp: \"" << shown << "\"";
      continue;
    }
    const auto found = written.find(line.substr(kStampSize));
    if (found == written.end()) {
      ADD_FAILURE() << "not a message that was written: \"" << shown << "\"";
      continue;
    }
    const auto [thread, number] = found->second;
    EXPECT_EQ(number, next[static_cast<size_t>(thread)])
        << "thread " << thread << " out of order";
    next[static_cast<size_t>(thread)] = number + 1;
  }
  EXPECT_EQ(count, size_t{kThreads} * kLines);
  for (int t = 0; t < kThreads; ++t) {
    EXPECT_EQ(next[static_cast<size_t>(t)], kLines) << "thread " << t;
  }
}

std::tm LocalTime(int year, int month, int day, int hour, int minute,
                  int second) {
  std::tm t{};
  t.tm_year = year - 1900;
  t.tm_mon = month - 1;
  t.tm_mday = day;
  t.tm_hour = hour;
  t.tm_min = minute;
  t.tm_sec = second;
  return t;
}

TEST(FormatLogLineTest, Table) {
  struct Case {
    std::tm time;
    std::string_view message;
    std::string_view line;
  };
  const std::tm start = LocalTime(2024, 3, 9, 7, 5, 3);
  const Case cases[] = {
      {start, "Starting server, listening at http://127.0.0.1:4021/index.html",
       "2024/03/09 07:05:03 Starting server, listening at "
       "http://127.0.0.1:4021/index.html\n"},
      // The line feed is added only where the message lacks one.
      {start, "", "2024/03/09 07:05:03 \n"},
      {start, "\n", "2024/03/09 07:05:03 \n"},
      {start, "done\n", "2024/03/09 07:05:03 done\n"},
      {start, "two\n\n", "2024/03/09 07:05:03 two\n\n"},
      {start, "http: panic serving 127.0.0.1:5000: boom\nframe 1",
       "2024/03/09 07:05:03 http: panic serving 127.0.0.1:5000: boom\n"
       "frame 1\n"},
      {start, "trailing CR\r", "2024/03/09 07:05:03 trailing CR\r\n"},
      // Every field is zero-padded; the year to four digits, and a later
      // year takes as many as it needs.
      {LocalTime(987, 1, 2, 3, 4, 5), "x", "0987/01/02 03:04:05 x\n"},
      {LocalTime(5, 1, 1, 0, 0, 0), "x", "0005/01/01 00:00:00 x\n"},
      {LocalTime(12345, 12, 31, 23, 59, 59), "x", "12345/12/31 23:59:59 x\n"},
      {LocalTime(1999, 12, 31, 0, 0, 0), "x", "1999/12/31 00:00:00 x\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << "year " << c.time.tm_year + 1900 << " message "
                 << testing::PrintToString(std::string(c.message)));
    EXPECT_EQ(FormatLogLine(c.time, c.message), c.line);
  }
}

}  // namespace
}  // namespace base
