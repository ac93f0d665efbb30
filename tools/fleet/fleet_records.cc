/*
 * Writes and reads fleet records: a header line naming the protobuf message, then its text format.
 * printed builds that form. parsed checks that the header names the expected message before
 * parsing, and keeps the parser's first complaint as the error. shown chooses a message type from
 * the header, parses into it and prints it again, so the output is always in this form.
 */
#include "fleet_records.h"

#include <google/protobuf/io/tokenizer.h>
#include <google/protobuf/text_format.h>

#include <memory>

#include "fleet_records.pb.h"

namespace morvix::fleet::records {
namespace {

constexpr std::string_view kHeader = "# morvix.fleet.records.";

// The parser's complaints, kept instead of logged.
class Complaints : public google::protobuf::io::ErrorCollector {
 public:
  // Only the first complaint is kept. The parser counts lines and columns from zero, hence the +1.
  void AddError(int line, google::protobuf::io::ColumnNumber column,
                const std::string& message) override {
    if (first.empty()) {
      first = "line " + std::to_string(line + 1) + ", column " + std::to_string(column + 1) +
              ": " + message;
    }
  }
  void AddWarning(int, google::protobuf::io::ColumnNumber, const std::string&) override {}
  std::string first;
};

// The message type a record's first line names, empty when none.
std::string_view namedType(std::string_view text) {
  if (!isRecordText(text)) return {};
  // find gives npos when there is no newline, so min makes the whole rest of the text the type
  // name.
  const size_t end = std::min(text.find('\n'), text.size());
  return text.substr(kHeader.size(), end - kHeader.size());
}

}  // namespace

std::string printed(const google::protobuf::Message& message) {
  std::string body;
  google::protobuf::TextFormat::Printer printer;
  printer.PrintToString(message, &body);
  // The short descriptor name is written, the same one namedType is compared against when reading.
  return std::string(kHeader) + message.GetDescriptor()->name() + "\n" + body;
}

bool isRecordText(std::string_view text) { return text.substr(0, kHeader.size()) == kHeader; }

bool parsed(std::string_view text, google::protobuf::Message& message, std::string& error) {
  // Cleared first so that no fields from an earlier use of the message stay when the header check
  // fails.
  message.Clear();
  const std::string_view type = namedType(text);
  if (type != message.GetDescriptor()->name()) {
    error = type.empty() ? "not a record of the fleet"
                         : "a record of another kind (" + std::string(type) + ")";
    return false;
  }
  google::protobuf::TextFormat::Parser parser;
  Complaints complaints;
  parser.RecordErrorsTo(&complaints);
  // Fields this message lacks are skipped rather than failing the parse.
  parser.AllowUnknownField(true);
  // The header line begins with '#', which the text format reads as a comment, so the whole text
  // is parsed.
  if (!parser.ParseFromString(std::string(text), &message)) {
    error = complaints.first.empty() ? "not in the text format" : complaints.first;
    return false;
  }
  return true;
}

bool shown(std::string_view text, std::string& out, std::string& error) {
  const std::string_view type = namedType(text);
  std::unique_ptr<google::protobuf::Message> message;
  if (type == ChangeSet::descriptor()->name()) message = std::make_unique<ChangeSet>();
  if (type == AgentReport::descriptor()->name()) message = std::make_unique<AgentReport>();
  if (type == MemberRecord::descriptor()->name()) message = std::make_unique<MemberRecord>();
  // The header named none of the three types, or there was no header.
  if (message == nullptr) {
    error = "not a record of the fleet";
    return false;
  }
  if (!parsed(text, *message, error)) return false;
  out = printed(*message);
  return true;
}

}  // namespace morvix::fleet::records
