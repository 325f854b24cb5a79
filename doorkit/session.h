// DoorSession: the door kit's record of the caller and the line, filled from
// the BBS's drop file by door_open (what the session does meanwhile is its
// SessionState, session_state.h). Text fields are bounded by the sizes the drop
// files give them (the comment after each); the readers cut every text to size.
#pragma once

#include <cstdint>
#include <string>

#include "doorkit/codes.h"

namespace doorkit {

enum class DropFormat {
  kNone,
  kPcboard,
  kCallinfo,
  kDoorSys,
  kDorinfo,
  kGenericSys,
  kDoor32,
  kBbsdev,
};

// How a BBSDEV.DRP hands the caller's line over.
enum class HandedLine { kNone, kLocal, kStdio, kSocket, kSerial, kUart, kFossil };

// What BBSDEV.DRP says beyond the fields the DOS formats share.
struct BbsdevFacts {
  HandedLine line = HandedLine::kNone;
  int descriptor = -1;     // socket, serial
  uint16_t uart_base = 0;  // uart
  int uart_irq = 0;
  int fossil_port = 0;  // 0-based, as the FOSSIL driver counts
  std::string user_key;
  int screen_width = 0;
  int screen_height = 0;
  bool rip = false;
  std::string cterm_version;
  std::string charset;  // IANA name of the caller's character set
  std::string language;
  std::string bbs_software;
  bool sysop_display = false;
};

// Maximum lengths of the text fields.
namespace field_size {
constexpr size_t kCallerName = 25;
constexpr size_t kFirstName = 15;
constexpr size_t kPassword = 12;
constexpr size_t kSysopName = 25;
constexpr size_t kBbsName = 63;
constexpr size_t kNodeText = 2;
constexpr size_t kPortText = 1;
constexpr size_t kBaudText = 5;
constexpr size_t kDteText = 5;
constexpr size_t kSecurityText = 5;
constexpr size_t kTimeText = 5;
constexpr size_t kClockText = 8;
constexpr size_t kProtocolText = 15;
constexpr size_t kCity = 24;
constexpr size_t kPhone = 13;
constexpr size_t kYymmdd = 6;
constexpr size_t kComment = 30;
}  // namespace field_size

struct CallerRecord {
  std::string name;            // 25
  std::string city;            // 24
  std::string password;        // 12
  std::string data_phone;      // 13
  std::string home_phone;      // 13
  std::string last_call_date;  // YYMMDD
  std::string last_call_time;  // 5
  char expert_char = 0;
  char protocol_char = 0;
  uint8_t security_level = 0;
  int16_t times_on = 0;
  uint8_t page_length = 0;
  std::string comment;  // 30
  uint8_t conference = 0;
  std::string expiry_date;  // YYMMDD
};

struct DoorSession {
  std::string caller_name;      // 25
  // A DORINFOn.DEF whose first and last name are one word twice: a user name
  // written for both (ENiGMA½), not the caller's real name.
  bool name_written_twice = false;
  std::string first_name;       // 15
  std::string caller_password;  // 12
  std::string sysop_name;       // 25
  std::string bbs_name;         // 63
  std::string node_text;        // 2
  // The node as the drop file gives it, whole. Where node_text had to cut it
  // (node 123 is "12"), a bank file named by node_text would be another node's.
  std::string node_file_text;
  int16_t com_port = 0;         // 0 = local
  std::string port_text;        // 1
  std::string baud_text;        // 5; "Local" for a local session
  std::string dte_text;         // 5
  // The drop file makes it a local session (door_open settles the session's
  // own, SessionState::local_mode, with the --line option).
  bool local_caller = false;
  bool ansi_colour = false;
  bool ansi_codes = false;
  bool seven_bit = false;
  bool screen_starts_on = true;  // the local screen's switch at the start
  bool printer_on = false;
  bool page_bell = false;
  bool caller_alarm = false;
  char data_bits = 0;
  uint8_t security_level = 0;
  std::string security_text;  // 5
  int16_t time_left = 0;
  int16_t time_credits = 0;
  int16_t saved_credits = 0;
  int16_t time_allowed = 0;
  int16_t time_used_today = 0;
  int16_t logon_minute = 0;
  int16_t download_k_limit = 0;
  int16_t conference_add_time = 0;
  int16_t conference = 0;
  bool event_active = false;
  bool event_slide = false;
  std::string event_time_text;  // 5
  std::string logon_time_text;  // 5
  std::string start_time_text;  // 8, HH:MM:SS
  std::string now_time_text;    // 8
  std::string start_date_text;  // 8, MM/DD/YY
  bool error_correcting = false;
  bool expert = false;
  uint8_t page_length = 0;
  int16_t user_record_number = 0;
  std::string protocol_text;  // 15
  std::string conferences_text;
  char sysop_next_char = 0;
  char node_chat_char = 0;
  CallerRecord caller_record;
  DropFormat drop_format = DropFormat::kNone;
  bool short_pcboard = false;
  bool drop_text_read = false;

  // DOOR32.SYS: comm type (0 local, 1 serial, 2 telnet) and the inherited handle.
  int door32_comm_type = -1;
  int door32_handle = -1;

  BbsdevFacts bbsdev;
  // The BBS says the caller is its sysop (BBSDEV.DRP level "sysop").
  bool caller_is_sysop = false;
  // Why door_open refused (a drop file, a --line option), for the sysop; empty
  // when it did not.
  std::string open_refusal;
};

}  // namespace doorkit
