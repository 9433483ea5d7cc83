// Mail commands: each mailbox message is answered by its subject's command.
// Reading commands get a report, set and update commands need the TAN of a
// report and unrestricted access, anything else gets the help text.
#include <unistd.h>

#include <cstring>

#include "core/buffer.h"
#include "core/utils.h"
#include "maint/update.h"
#include "notify/notify.h"
#include "notify/reports.h"
#include "params/lookup.h"
#include "params/product.h"

// Appends the help page to body. The first %s gets "zem", which turns the shown "update zem" into
// the words parseCommand maps to MAILCMD_UPDATE. The other two get the product name.
void appendHelpText(Buffer& body) {
  const char* product = productParams().product_name;
  body.appendf(
      "\r\n"
      " The command in the subject line seems to contain a syntax error.\r\n"
      " Please check the syntax\r\n"
      "\r\n"
      "\r\n"
      " Syntax   : cmd: <command> <comment>\r\n"
      "\r\n"
      " <command>:\r\n"
      "            \"help\"              sends this help page\r\n"
      "            \"get status\"        sends status information and parameters\r\n"
      "            \"get parameters\"    sends a list of parameters\r\n"
      "\r\n"
      "            \"update %s\"        updates attached software or firmware files\r\n"
      "            \"set parameters\"    sets parameters on the device\r\n"
      "                                  Email body has to contain the parameter in syntax:\r\n"
      "                                  \"<parameter> = <value>\"\r\n"
      "\r\n"
      " ! Important for \"set\" and \"update\":\r\n"
      " !         - forbidden if Control Center access is restricted\r\n"
      " !         - the valid TAN has to be the first tuple in the mail body\r\n"
      " !         - there should be at least one space between every item!\r\n"
      "\r\n"
      "\r\n"
      " Note:\r\n"
      "         - It is not recommended to use your personal email account\r\n"
      "           since the %s server will delete your emails on the\r\n"
      "           server without any comment!\r\n"
      "         - Base64 encoding is highly recommended for the update of files.\r\n"
      "\r\n"
      "  Please take care to send pure ASCII mails to the %s server.\r\n"
      "\r\n",
      "zem", product, product);
}

namespace {

// Once set through setUpdateMailSink, it takes the descriptor in place of startMailUpdate, and any
// non-zero result counts as a failed validation.
UpdateMailSink g_updateSink;

// The file of an update mail: checked, then the update task takes it over.
int startMailUpdate(int fd) {
  // A file that fails the check is closed here. The result is -1 or 0, which onMail tests against
  // 0.
  if (validateUpdateFile(fd) != 0) {
    ::close(fd);
    return -1;
  }
  return startFirmwareUpdate(fd, true) < 0 ? -1 : 0;
}

const char* updateFailure(int result) {
  // Maps extractUpdate's codes to the reply's reason. Code -3 and any other code give "misc
  // failure", while -2 gives "Error : Update failed on wrong TAN or restricted access!?".
  switch (result) {
    case -4: return "reading multipart message";
    case -2: return "wrong TAN or restricted access";
    case -1: return "corrupted/wrong mail attachment";
    default: return "misc failure";
  }
}

}  // namespace

void setUpdateMailSink(UpdateMailSink sink) { g_updateSink = std::move(sink); }

// A small reply: the report header with message, and the help text after it.
void NotifyTask::replyWith(const char* message, bool help) {
  Buffer body;
  // Without the buffer, no reply goes out and the caller is not told.
  if (!body.alloc(kSmallReportSize)) return;
  writeReportHeader(body, message, &mailClock());
  if (help) appendHelpText(body);
  reply(body);
}

int NotifyTask::onMail(const MailEntry& entry) {
  // The size is compared in whole KiB. With pop3_limit 100, 103423 bytes gives 100 and passes,
  // while 103424 gives 101 and is rejected. A rejected mail gets no reply but returns 1.
  if (entry.size / 1024 > params::intValue("pop3_limit")) {
    mailStatus.rejected++;
    return 1;
  }
  Buffer body;
  // The report commands answer from the headers alone. Only set and update fetch the body, and a
  // failed retrieve is the only case that returns 0.
  switch (commandCode()) {
    case MAILCMD_GET_STATUS:
      writeStatusReport(body, "get status", &mailClock());
      reply(body);
      return 1;
    case MAILCMD_GET_SERVICEPAGE:
      writeFullStatus(body, false, &mailClock());
      reply(body);
      return 1;
    case MAILCMD_GET_PARAMETERS:
      writeFullStatus(body, true, &mailClock());
      reply(body);
      return 1;
    case MAILCMD_SET_PARAMETERS:
      if (!retrieve(entry)) return 0;
      // No prefix list is given, so every parameter line after the TAN is allowed. The result is
      // not checked.
      setParameters(nullptr, tanBuffer);
      return 1;
    case MAILCMD_UPDATE: {
      if (!retrieve(entry)) return 0;
      const int fd = extractUpdate(tanBuffer);
      if (fd < 0) {
        char message[96];
        snprintf(message, sizeof message, "Error : Update failed on %s!?", updateFailure(fd));
        replyWith(message, false);
        return 1;
      }
      if ((g_updateSink ? g_updateSink(fd) : startMailUpdate(fd)) != 0) {
        replyWith("Error : Update file validation failed!?", false);
        return 1;
      }
      // The update task restarts the appliance: this mail is deleted and the poll ends.
      updateStarted_ = true;
      return 1;
    }
    case MAILCMD_REPLY:
      mailStatus.rejected++;
      return 1;
    default: {
      // Only "help" and "HELP" are found. "cmd: Help" is counted as rejected and answered
      // "Received unknown command", still with the help text.
      const bool help = std::strstr(subject, "help") || std::strstr(subject, "HELP");
      if (!help) mailStatus.rejected++;
      replyWith(help ? "Help info" : "Received unknown command", true);
      return 1;
    }
  }
}
