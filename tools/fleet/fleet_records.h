// The one form of what the fleet writes about itself (fleet_records.proto):
// a line that names the message, then the protocol buffers text format.
// Records of the earlier, hand-made forms are still read by the decoders
// that use these (change_set.h, fleet_layout.h); only this form is written.
#ifndef MORVIX_TOOLS_FLEET_FLEET_RECORDS_H_
#define MORVIX_TOOLS_FLEET_FLEET_RECORDS_H_

#include <string>
#include <string_view>

namespace google::protobuf {
class Message;
}  // namespace google::protobuf

namespace morvix::fleet::records {

// "# morvix.fleet.records.NAME\n" and the message's fields, one a line.
std::string printed(const google::protobuf::Message& message);

// Whether `text` is in this form: it begins with a line "# morvix.fleet.records.".
bool isRecordText(std::string_view text);

// `text` read into `message`: false, with `error` (the line and what is
// wrong there), when it is not in this form, names another message, or is
// not its text format. Fields the message does not have are passed over.
bool parsed(std::string_view text, google::protobuf::Message& message, std::string& error);

// The text of whichever record `text` is, checked and printed again (so a
// record is shown whole and in this form); false, with `error`, when it is
// none.
bool shown(std::string_view text, std::string& out, std::string& error);

}  // namespace morvix::fleet::records

#endif  // MORVIX_TOOLS_FLEET_FLEET_RECORDS_H_
