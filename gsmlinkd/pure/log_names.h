// The names gsmlinkd's log lines carry: "debug: <unit>: <function>: " in the
// system log, "<unit>: <line>: <function>: tty[<device>]: " on standard
// error. They are part of the lines' format, so they keep the names they
// have always had, whatever the files and functions that write them are
// called now. Each file sets GSMLINKD_UNIT to its unit here; a function that
// writes its lines under another function's name takes that name from here.
#pragma once

namespace gsmlinkd::log_names {

// ---- source units, and the files that log under them

// gsmlinkd.cpp, command_port.cpp, send_jobs.cpp, send_part.cpp, jobs_file.cpp,
// signals.cpp, status.cpp: the process frame, command port, sending, jobs, status
constexpr char kDaemonUnit[] = "gsmlinkd";
// at_channel.cpp, channel_events.cpp, serial_line.cpp, modem_init.cpp and
// pure/charset.cpp: the serial line, the AT exchange, init and reset, charsets
constexpr char kChannelUnit[] = "utilities";
// direct_reception.cpp: what reads pending output, and its +CMT messages
constexpr char kDirectReceptionUnit[] = "receive_cmt_sms";
// stored_reception.cpp: the sweep, +CMTI, read and delete
constexpr char kStoredReceptionUnit[] = "receive_stored_sms";
// units named as their files
constexpr char kHandOffUnit[] = "hand_off";
constexpr char kJobRecoveryUnit[] = "job_recovery";
constexpr char kOutcomesUnit[] = "outcomes";
constexpr char kPduModeUnit[] = "pdu_mode";
constexpr char kReceiveAckUnit[] = "receive_ack";
constexpr char kStaleAnswersUnit[] = "stale_answers";
constexpr char kStandardFamilyUnit[] = "standard_family";
constexpr char kStoredIndexesUnit[] = "stored_indexes";

// ---- functions whose lines carry the name they had before a row ran them

// run_one_shot: "debug: utilities: issue_command_to_modem: Sent cmd:[...]"
constexpr char kOneShotCommand[] = "issue_command_to_modem";
// run_question: "debug: standard_family: ask: Sent cmd:[...]"
constexpr char kQuestion[] = "ask";

}  // namespace gsmlinkd::log_names
