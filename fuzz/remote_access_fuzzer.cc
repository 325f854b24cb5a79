// update_ra_user on users.bbs or exitinfo.bbs built from the input: the file keeps
// its length, only records of the named user change, and in them only the flag
// bytes and the minutes counter.
#include <strings.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "common/activity_log.h"
#include "common/clock.h"
#include "common/config_record.h"
#include "common/node_lock.h"
#include "common/remote_access.h"
#include "fuzz/fuzz_support.h"

namespace L = tamb::ra_layout;
using fuzz_support::check;

namespace {

// The record must be whole, as its length is not checked here: the caller compares n with
// record_size first. A name that fills all kNameSize bytes needs no zero.
std::string user_name(const std::string& record, size_t part) {
  std::string name;
  for (size_t i = 0; i < L::kNameSize && record[part + L::kName + i] != 0; ++i)
    name += record[part + L::kName + i];
  return name;
}

// The offset counts from the start of the user part, not of the record.
bool changeable(size_t offset_in_part) {
  return (offset_in_part >= L::kFlags && offset_in_part < L::kFlags + L::kFlagSets) ||
         (offset_in_part >= L::kMinutes && offset_in_part < L::kMinutes + 2);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz_support::Input in(data, size);
  const uint8_t choice = in.byte();
  const bool exitinfo = choice & 1;
  // Bit 0 of the choice picks the file and the bits above it the operation: 5 gives exitinfo.bbs
  // and 3 + 2 % 4 = 5.
  const int operation = 3 + (choice >> 1) % 4;  // 3, 4, 5 and one it does not know
  const int minutes_left = in.byte();
  const std::string name(in.take(in.byte() % 40));
  const std::string value(in.take(in.byte() % 8));
  const uint8_t version_pick = in.byte();
  std::string version;
  // Remainders 0 and 1 give fixed versions, 2 asks for two bytes of the input and 3 for a single
  // one.
  if (version_pick % 4 == 0) version = "\x01\x01";
  else if (version_pick % 4 == 1) version = "\x11\x01";
  else version = std::string(in.take(version_pick % 4 == 2 ? 2 : 1));
  const std::string file(in.rest());

  const std::string dir = fuzz_support::scratch_dir() + "/";
  // Built by the first input and kept for the later ones, while target is formed anew each time:
  // the two agree only as long as scratch_dir() returns the same path.
  static tamb::ConfigRecord config = [&] {
    tamb::ConfigRecord c;
    c.multinode = 'N';
    tamb::set_text(c.files_path, dir);
    tamb::set_text(c.config_ra_path, dir);
    tamb::set_text(c.exitinfo_path, dir);
    tamb::set_text(c.users_bbs_path, dir);
    return c;
  }();
  static tamb::NodeLock lock(config);
  static tamb::FixedClock clock;
  static tamb::ActivityLog log(config, lock, clock, [](const tamb::FileStatus&) {});

  const std::string target = dir + (exitinfo ? "exitinfo.bbs" : "users.bbs");
  fuzz_support::write_bytes(dir + "config.ra", version);
  fuzz_support::write_bytes(target, file);
  std::remove((dir + "tamb.log").c_str());

  tamb::RaContext context{config, exitinfo ? tamb::RaTarget::kExitinfo : tamb::RaTarget::kUsersBbs,
                          minutes_left, exitinfo ? &log : nullptr};
  const tamb::FileStatus result = tamb::update_ra_user(context, name, operation, value);
  // A result may be neither ok() nor failed; the loop below then demands that no record changed.
  check(!tamb::ra_failed(result), "a read or write of a regular file failed");

  const std::string after = fuzz_support::read_bytes(target);
  // Needed before the loop: with a shorter result, after.substr would throw once at lies past its
  // end.
  check(after.size() == file.size(), "target file changed its length");
  const size_t record_size = exitinfo ? L::kExitinfoRecordSize : L::kUsersRecordSize;
  const size_t part = exitinfo ? L::kExitinfoUserPart : L::kUsersUserPart;
  for (size_t at = 0; at < file.size(); at += record_size) {
    const size_t n = std::min(record_size, file.size() - at);
    const std::string old = file.substr(at, n), now = after.substr(at, n);
    if (old == now) continue;
    check(n == record_size, "a partial last record was changed");
    check(result.ok(), "a record changed although the result says not");
    check(strcasecmp(user_name(old, part).c_str(), name.c_str()) == 0,
          "a record of another user changed");
    // part is compared first because i - part is unsigned and would wrap round for a byte before
    // the user part.
    for (size_t i = 0; i < n; ++i)
      if (old[i] != now[i])
        check(i >= part && changeable(i - part), "a byte outside flags and minutes changed");
  }
  return 0;
}
