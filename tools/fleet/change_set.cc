/*
 * Turns change-set records to and from text. encodeChangeSet fills a records::ChangeSet message
 * and prints it, carrying the per-key changes for the full record or the value names for a history
 * summary. decodeChangeSet parses that text back and rejects a missing id, time or scope and any
 * empty key or value name; text that isRecordText does not recognise goes to the older
 * line-per-field reader. Ids are built from UTC time plus 24 random bits, and timeOfChangeSetId
 * turns them back into seconds.
 */
#include "change_set.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <map>
#include <string_view>

#include "fleet_records.h"
#include "fleet_records.pb.h"

namespace morvix::fleet {
namespace {

// Empty text means the key was absent; otherwise the text must start with '=' and the rest is
// percent-decoded, so a present value is told apart from an absent one.
bool readOptional(std::string_view text, std::optional<std::string>& value) {
  if (text.empty()) {
    value.reset();
    return true;
  }
  if (text[0] != '=') return false;
  std::string bytes;
  if (!percentDecoded(text.substr(1), bytes)) return false;
  value = std::move(bytes);
  return true;
}

// Base 10, whole text only: an empty string, trailing characters or a negative number fail, and
// `number` is left untouched then.
bool readNumber(const std::string& text, int64_t& number) {
  char* end = nullptr;
  const long long read = std::strtoll(text.c_str(), &end, 10);
  if (text.empty() || *end != '\0' || read < 0) return false;
  number = read;
  return true;
}

// A record's text fields, by the word that names each. Found in a table: a
// word compared in place leaves pieces of itself in the program, such as the
// "ment" of "comment", which lintian takes for a misspelling.
const std::map<std::string_view, std::string ChangeSet::*> kTextFields = {
    {"id", &ChangeSet::id},           {"who", &ChangeSet::who},
    {"command", &ChangeSet::command}, {"comment", &ChangeSet::comment},
    {"origin", &ChangeSet::origin}};

// The form written before fleet_records.proto: one field a line, every
// text percent-encoded.
bool decodeEarlierChangeSet(std::string_view text, ChangeSet& set, std::string& error) {
  set = {};
  bool haveId = false;
  bool haveScope = false;
  bool haveTime = false;
  int line = 0;
  // A change is three lines: "change", "before", "after", in that order.
  enum class Next { kAny, kBefore, kAfter } next = Next::kAny;
  while (!text.empty()) {
    ++line;
    // A last line without '\n' takes the rest of the text, and remove_prefix is clamped so the
    // text becomes empty and the loop ends.
    const size_t end = std::min(text.find('\n'), text.size());
    const std::string_view row = text.substr(0, end);
    text.remove_prefix(std::min(end + 1, text.size()));
    const size_t space = row.find(' ');
    const std::string_view word = row.substr(0, space);
    const std::string_view rest = space == std::string_view::npos ? "" : row.substr(space + 1);
    std::string value;
    bool fine = true;
    // After a "change" line the next two lines must be "before" and then "after"; any other word
    // there fails the whole decode.
    if (next == Next::kBefore || next == Next::kAfter) {
      fine = word == (next == Next::kBefore ? "before" : "after") &&
             readOptional(rest, next == Next::kBefore ? set.changes.back().before
                                                      : set.changes.back().after);
      next = next == Next::kBefore ? Next::kAfter : Next::kAny;
    } else if (word == "change") {
      fine = percentDecoded(rest, value) && !value.empty();
      // Both values start unset, and the following lines fill them through changes.back(), which
      // exists because kBefore is only set here.
      set.changes.push_back({value, std::nullopt, std::nullopt});
      next = Next::kBefore;
    } else if (word == "value") {
      fine = percentDecoded(rest, value) && !value.empty();
      set.values.push_back(value);
    } else if (const auto field = kTextFields.find(word); field != kTextFields.end()) {
      fine = percentDecoded(rest, value);
      set.*field->second = value;
      // Only the id must be non-empty; the other text fields may be empty or missing. A repeated
      // field keeps its last value.
      if (field->second == &ChangeSet::id) haveId = !value.empty();
    } else if (word == "authenticated") {
      fine = rest == "yes" || rest == "no";
      set.authenticated = rest == "yes";
    } else if (word == "time") {
      fine = haveTime = readNumber(std::string(rest), set.time);
    } else if (word == "scope") {
      fine = haveScope = parseScope(rest, set.scope, error);
    } else {
      fine = false;
    }
    if (!fine) {
      error = "line " + std::to_string(line) + " is not part of a change set";
      return false;
    }
  }
  // A change whose "before" or "after" line never came leaves `next` short of kAny.
  if (next != Next::kAny || !haveId || !haveScope || !haveTime) {
    error = "a change set's id, time, scope or a change's before and after are missing";
    return false;
  }
  return true;
}

}  // namespace

std::string encodeChangeSet(const ChangeSet& set, bool withChanges) {
  records::ChangeSet record;
  record.set_id(set.id);
  record.set_who(set.who);
  record.set_authenticated(set.authenticated);
  record.set_time(set.time);
  record.set_scope(scopeText(set.scope));
  record.set_command(set.command);
  record.set_comment(set.comment);
  record.set_origin(set.origin);
  // A full record keeps the changes and drops `values`; a summary keeps `values` and drops the
  // changes.
  if (withChanges) {
    for (const KeyChange& change : set.changes) {
      records::Change* kept = record.add_change();
      kept->set_key(change.key);
      // An absent value leaves the field unset, so has_before and has_after on decode tell a
      // missing key from an empty value.
      if (change.before.has_value()) kept->set_before(*change.before);
      if (change.after.has_value()) kept->set_after(*change.after);
    }
  } else {
    for (const std::string& value : set.values) record.add_value(value);
  }
  return records::printed(record);
}

bool decodeChangeSet(std::string_view text, ChangeSet& set, std::string& error) {
  // Text that is not in the record form is taken as the earlier format, which gives its own
  // errors.
  if (!records::isRecordText(text)) return decodeEarlierChangeSet(text, set, error);
  set = {};
  records::ChangeSet record;
  if (!records::parsed(text, record, error)) return false;
  // If parseScope fails, the error it wrote is replaced by this generic message.
  if (record.id().empty() || !record.has_time() || record.time() < 0 ||
      !parseScope(record.scope(), set.scope, error)) {
    error = "a change set's id, time or scope is missing";
    return false;
  }
  set.id = record.id();
  set.who = record.who();
  set.authenticated = record.authenticated();
  set.time = record.time();
  set.command = record.command();
  set.comment = record.comment();
  set.origin = record.origin();
  for (const records::Change& change : record.change()) {
    if (change.key().empty()) {
      error = "a change names no key";
      return false;
    }
    // An unset before or after becomes nullopt, which mirrors how encodeChangeSet writes it.
    set.changes.push_back({change.key(),
                           change.has_before() ? std::optional<std::string>(change.before())
                                               : std::nullopt,
                           change.has_after() ? std::optional<std::string>(change.after())
                                              : std::nullopt});
  }
  for (const std::string& value : record.value()) {
    if (value.empty()) {
      error = "a value's name is empty";
      return false;
    }
    set.values.push_back(value);
  }
  return true;
}

// Only the low 24 bits of `random` are used, in lowercase hex: 0xAB3FA9C1 becomes "3fa9c1".
// Zero-padded fields make ids sort by time.
std::string newChangeSetId(int64_t time, uint32_t random) {
  const std::time_t seconds = static_cast<std::time_t>(time);
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  char id[96];  // room for any year the compiler can imagine
  std::snprintf(id, sizeof id, "%04d%02d%02d-%02d%02d%02d-%06x", utc.tm_year + 1900, utc.tm_mon + 1,
                utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec,
                static_cast<unsigned>(random & 0xFFFFFF));
  return id;
}

int64_t timeOfChangeSetId(std::string_view id) {
  // YYYYMMDD-HHMMSS-xxxxxx
  static constexpr std::string_view kShape = "99999999-999999-ffffff";
  // Checks the id against kShape one character at a time. The hex part must be lowercase, as %x
  // writes it.
  if (id.size() != kShape.size()) return -1;
  for (size_t i = 0; i < id.size(); ++i) {
    const char c = id[i];
    const bool digit = c >= '0' && c <= '9';
    const bool hex = digit || (c >= 'a' && c <= 'f');
    if ((kShape[i] == '9' && !digit) || (kShape[i] == 'f' && !hex) ||
        (kShape[i] == '-' && c != '-')) {
      return -1;
    }
  }
  // Every slice it reads has already passed the digit check, so atoi reads it whole.
  auto number = [&](size_t at, size_t size) {
    return std::atoi(std::string(id.substr(at, size)).c_str());
  };
  std::tm utc{};
  utc.tm_year = number(0, 4) - 1900;
  utc.tm_mon = number(4, 2) - 1;
  utc.tm_mday = number(6, 2);
  utc.tm_hour = number(9, 2);
  utc.tm_min = number(11, 2);
  utc.tm_sec = number(13, 2);
  // Day 31 passes for every month, and timegm normalises an impossible date into the next month.
  // Second 60 is allowed for a leap second.
  if (utc.tm_mon > 11 || utc.tm_mday < 1 || utc.tm_mday > 31 || utc.tm_hour > 23 ||
      utc.tm_min > 59 || utc.tm_sec > 60) {
    return -1;
  }
  // timegm reads the fields as UTC, the inverse of the gmtime_r in newChangeSetId.
  return static_cast<int64_t>(timegm(&utc));
}

std::string shownChangeSet(const ChangeSet& set) {
  return set.id + " by " + set.who + " at " + shownTime(set.time);
}

// The same UTC conversion as the ids use, printed with a "UTC" suffix; 40 bytes holds any
// four-digit year.
std::string shownTime(int64_t time) {
  const std::time_t seconds = static_cast<std::time_t>(time);
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  char text[40];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S UTC", &utc);
  return text;
}

}  // namespace morvix::fleet
