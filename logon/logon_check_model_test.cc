// The logon check against a plain model of its decision, on many generated
// reservation files: random statuses, dates, start times, names in any case,
// torn tails, and a file that another node changes between the lookup and the
// rewrites. The model reads the file record by record, decodes every field and
// follows the rules word by word; the check must take the same decision, log the
// same lines and leave the same bytes.
#include <gtest/gtest.h>

#include <stdio.h>
#include <unistd.h>

#include <cctype>
#include <climits>
#include <cstdint>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "common/activity_log.h"
#include "common/reservation_file.h"
#include "logon/logon_check.h"
#include "testing/fake_logon_door.h"
#include "testing/temp_dir.h"

namespace tamb {
namespace {

using testing_support::read_file;
using testing_support::TempDir;
using testing_support::write_file;

constexpr const char kCaller[] = "John Smith";
constexpr int kDay = 15;  // the logon is on 2024-03-15

std::string today_text(int day) { return "202403" + std::to_string(day); }

// --- the model ---

std::string field(const char* bytes, size_t size) {
  std::string text;
  for (size_t i = 0; i < size && bytes[i] != 0; ++i) text += bytes[i];
  return text;
}

bool same_ignoring_case(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

struct ModelRecord {
  std::string bytes;  // all 186
  char status() const { return bytes[0]; }
  std::string date() const { return field(bytes.data() + 1, 9); }
  std::string date8() const { return bytes.substr(1, 8); }
  int32_t start() const {
    uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<uint8_t>(bytes[10 + i]);
    return static_cast<int32_t>(v);
  }
  std::string holder() const { return field(bytes.data() + 14, 36); }
  long date_number() const {
    long n = 0;
    for (int i = 1; i < 10 && bytes[i] >= '0' && bytes[i] <= '9'; ++i) n = n * 10 + bytes[i] - '0';
    return n;
  }
  // Everything but the status.
  bool same_reservation(const ModelRecord& o) const {
    return bytes.substr(1) == o.bytes.substr(1);
  }
};

std::vector<ModelRecord> whole_records(const std::string& file) {
  std::vector<ModelRecord> records;
  for (size_t at = 0; at + 186 <= file.size(); at += 186) records.push_back({file.substr(at, 186)});
  return records;
}

struct ModelDecision {
  bool allowed = true;
  bool honoured = false;
  long honoured_position = -1;
  std::optional<int32_t> next_start;
  int active = 0;
  int32_t blocking = 0;
  std::optional<int> shorten_to;
  int denials = 0;
};

ModelDecision model_lookup(const std::vector<ModelRecord>& records, const std::string& today,
                           int32_t now, int32_t grace, const std::string& caller, int left) {
  ModelDecision d;
  for (size_t i = 0; i < records.size(); ++i) {
    const ModelRecord& r = records[i];
    if (r.status() != 'P' && r.status() != 'E') continue;
    if (r.date8() != today && r.date() != "DAILY") continue;
    const bool own = same_ignoring_case(r.holder(), caller);
    if (r.start() > now && (!d.next_start || r.start() < *d.next_start) && !own)
      d.next_start = r.start();
    ++d.active;
    if (!(r.start() <= now && static_cast<int64_t>(now) <= int64_t{r.start()} + grace)) continue;
    if (own) {
      d.allowed = true;
      d.honoured = true;
      d.honoured_position = static_cast<long>(i);
      break;
    }
    d.allowed = false;
    d.blocking = r.start();
    ++d.denials;
  }
  if (d.active > 0 && d.next_start && d.allowed && !d.honoured) {
    const int32_t minutes = (*d.next_start - now) / 60;
    if (minutes < left) d.shorten_to = minutes;
  }
  return d;
}

// The file after the marking (of the file as it is then) and the purge.
std::string model_result(std::string file, const ModelDecision& d, const ModelRecord* honoured,
                         long purge_day_number) {
  std::vector<ModelRecord> records = whole_records(file);
  if (d.honoured && honoured->date() != "DAILY") {
    long target = -1;
    for (size_t i = 0; i < records.size(); ++i) {
      if (!records[i].same_reservation(*honoured)) continue;
      if (static_cast<long>(i) == d.honoured_position) {
        target = static_cast<long>(i);
        break;
      }
      if (target < 0) target = static_cast<long>(i);
    }
    if (target >= 0) records[target].bytes[0] = 'I';
  }
  std::string result;
  for (const ModelRecord& r : records)
    if (r.status() == 'H' || r.date() == "DAILY" || r.date_number() >= purge_day_number)
      result += r.bytes;
  return result;
}

// --- the generated files ---

class Generator {
 public:
  explicit Generator(uint32_t seed) : random_(seed) {}

  int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(random_); }
  bool chance(int percent) { return pick(100) < percent; }

  // `current`: only dates the purge keeps.
  std::string record(int32_t now, bool current = false) {
    std::string r(186, '\0');
    const char statuses[] = {'P', 'P', 'P', 'E', 'I', 'H', 'X', '\0'};
    r[0] = statuses[pick(sizeof statuses)];
    // The first seven are kept by the purge (nine digits are a large number).
    const std::string dates[] = {today_text(kDay),  today_text(kDay), today_text(kDay + 1),
                                 "DAILY",           "DAILY",          "999999999",
                                 "202001019",       today_text(kDay - 1), "DAILYX",
                                 "daily",           "",               "2024",
                                 "20240315x",       "19991231",       "2o240315"};
    const std::string& date = current ? dates[pick(7)] : dates[pick(std::size(dates))];
    r.replace(1, date.size(), date);
    if (!current && chance(5)) r[1 + pick(9)] = static_cast<char>(pick(256));  // any byte
    const int32_t starts[] = {now, now - 600, now - 601, now + 60, now + 3600, now - 7200, 0,
                              86340, -1, INT32_MIN, INT32_MAX};
    int32_t start = chance(30) ? starts[pick(std::size(starts))] : now + (pick(241) - 120) * 60;
    for (int i = 0; i < 4; ++i) r[10 + i] = static_cast<char>(static_cast<uint32_t>(start) >> (8 * i));
    const std::string holders[] = {kCaller, "JOHN SMITH", "john smith", "Mary Jones",
                                   "John Smith ", "", "John Smit", std::string(36, 'Z')};
    const std::string& holder = holders[pick(std::size(holders))];
    r.replace(14, holder.size(), holder);
    r.replace(50, holder.size(), holder);
    if (chance(10)) r[50 + pick(136)] = static_cast<char>(pick(256));
    return r;
  }

  // A third of the files hold nothing the purge drops, or one record only.
  std::string file(int32_t now) {
    std::string bytes;
    const bool current = chance(35);
    if (current || chance(90)) bytes += std::string("H") + std::string(185, '\0');
    const int count = pick(30);
    for (int i = 0; i < count; ++i) bytes += record(now, current);
    // Or one only, of any status, anywhere: the purge must find that one.
    if (current && chance(50)) {
      std::string passed = record(now, true);
      const std::string yesterday = today_text(kDay - 1);
      passed.replace(1, 9, std::string(9, '\0')).replace(1, 8, yesterday);
      const size_t at = 186 * static_cast<size_t>(pick(static_cast<int>(bytes.size() / 186) + 1));
      bytes.insert(at, passed);
    }
    if (chance(20)) {
      const int torn = 1 + pick(185);
      for (int i = 0; i < torn; ++i) bytes += static_cast<char>(pick(256));
    }
    return bytes;
  }

 private:
  std::mt19937 random_;
};

std::vector<std::string> log_events(const std::string& log) {
  std::vector<std::string> events;
  size_t start = 0;
  for (size_t end; (end = log.find('\n', start)) != std::string::npos; start = end + 1) {
    std::string line = log.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const size_t bar = line.find(" | ", line.find(" | ") + 3);
    events.push_back(bar == std::string::npos ? line : line.substr(bar + 3));
  }
  return events;
}

// What another node does between the lookup and the rewrites.
enum class Meanwhile { kNothing, kAppends, kReplacesSameSize, kCutsTornTail };

TEST(LogonCheckModel, DecisionsAndResultingFilesMatchAPlainModelOnGeneratedFiles) {
  Generator gen(20240315);
  const int32_t grace_periods[] = {600, 0, 3600, INT32_MAX};
  for (int round = 0; round < 400; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    TempDir dir;
    ConfigRecord config;
    set_text(config.files_path, dir.path() + "/");
    config.multinode = 'Y';
    config.grace_period = grace_periods[gen.pick(4)];
    const std::string path = dir.file("resv.dat");
    const int hour = 1 + gen.pick(22), minute = gen.pick(60);
    const int32_t now = hour * 3600 + minute * 60;
    const std::string before = gen.file(now);
    write_file(path, before);
    const std::string caller = gen.chance(80) ? kCaller : "Mary Jones";

    FixedClock clock({2024, 3, kDay, hour, minute, gen.pick(60), 5});
    RecordingDoor door;
    door.minutes = gen.pick(200);
    NodeLock lock(config);
    MessageOutput out(door, config, false);
    ActivityLog log(config, lock, clock, [&](const FileStatus& s) { out.put_line_text(s.message()); });
    LogonCheck check(config, lock, log, clock, door, out, path);
    check.set_caller({caller, "John", "The Board", "2", "2"});
    check.set_moment();

    const std::vector<ModelRecord> seen = whole_records(before);
    const ModelDecision want =
        model_lookup(seen, today_text(kDay), now, config.grace_period, caller, door.minutes);
    check.look_up();
    const LookupState& got = check.state();
    EXPECT_EQ(got.access_allowed, want.allowed);
    ASSERT_EQ(got.honoured, want.honoured);
    if (want.honoured) {
      EXPECT_EQ(got.honoured_position, want.honoured_position);
      EXPECT_EQ(got.current.status, 'I');
    }
    EXPECT_EQ(got.next_start, want.next_start);
    EXPECT_EQ(got.active_count, want.active);
    if (!want.allowed) {
      EXPECT_EQ(got.blocking_start, want.blocking);
    }
    EXPECT_EQ(got.shorten_to, want.shorten_to);

    std::vector<std::string> events;
    for (int i = 0; i < want.denials; ++i) events.push_back(caller + ", denied access, reservation active");
    if (want.shorten_to)
      events.push_back("User " + caller + ", time adjustment of " +
                       std::to_string(door.minutes - *want.shorten_to) + " has been banked");
    EXPECT_EQ(log_events(read_file(dir.file("tamb.log"))), events);

    // Another node meanwhile; its change goes through a rename or an append, as
    // every writer of the file does.
    std::string now_file = before;
    switch (static_cast<Meanwhile>(gen.pick(4))) {
      case Meanwhile::kNothing:
        break;
      case Meanwhile::kAppends: {
        // One the purge drops: only a fresh look at the file finds it.
        ReservationRecord r = decode_reservation(
            reinterpret_cast<const uint8_t*>(gen.record(now).c_str()));
        r.status = 'P';
        set_text(r.date, today_text(kDay - 1));
        // A torn tail is cut only on a file whose first whole record starts with
        // the header's 'H'; on any other nothing is appended.
        const bool header = now_file.size() >= 186 && now_file[0] == 'H';
        if (!header && now_file.size() % 186 != 0) {
          ASSERT_FALSE(append_reservation(path, r).ok());
          ASSERT_EQ(read_file(path), now_file);
          break;
        }
        ASSERT_TRUE(append_reservation(path, r).ok());
        now_file = read_file(path);
        break;
      }
      case Meanwhile::kReplacesSameSize: {
        now_file = gen.file(now).substr(0, before.size());
        now_file.resize(before.size(), '\0');
        const std::string temp = dir.file("other.tmp");
        write_file(temp, now_file);
        ASSERT_EQ(::rename(temp.c_str(), path.c_str()), 0);
        break;
      }
      case Meanwhile::kCutsTornTail:
        now_file = before.substr(0, before.size() - before.size() % 186);
        ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(now_file.size())), 0);
        break;
    }

    check.mark_honoured();
    // The honour is logged with its mark, under one take of the lock.
    if (want.honoured) events.push_back(caller + ", reservation honored");
    EXPECT_EQ(log_events(read_file(dir.file("tamb.log"))), events);
    // Now and then the day ends before the caller has pressed Enter.
    const int purge_day = gen.chance(20) ? kDay + 1 : kDay;
    clock.set({2024, 3, purge_day, 23, 59, 0, 5});
    check.purge_passed();

    const ModelRecord* honoured = want.honoured ? &seen[want.honoured_position] : nullptr;
    EXPECT_EQ(read_file(path),
              model_result(now_file, want, honoured, std::stol(today_text(purge_day))));
    EXPECT_EQ(lock.depth(), 0);
  }
}

}  // namespace
}  // namespace tamb
