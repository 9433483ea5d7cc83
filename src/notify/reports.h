#pragma once
// The report texts of the mails: a header block that identifies the device and carries the
// current TAN, the port list, the status and full status reports, the parameter list and the
// task table. Texts have "\r\n" line ends and are appended to a Buffer; what does not fit is
// cut. Every varying field comes from the clock (null: the real one), the TAN buffer, the
// parameters and the identity records; texts from outside have their control characters made
// "?", so that no value can start a line of its own.
#include <string>

class Buffer;
class NotifyClock;

// Size of the status, full status, parameter list and USB event reports: 16384 bytes up to 6
// USB ports, else 2048 per port and 4096.
int reportBufferSize();
// Size of the power, link and memory-card reports.
constexpr int kSmallReportSize = 4096;

// The length of a product name without its trailing run of digits and '-'.
int productBaseLength(const char* name);
// The time-zone label of the selected ntp_tzone option ("UTC+1:00"); "" when none.
std::string timeZoneLabel();

// The header block with message in its box; nothing when the local time cannot be had.
void writeReportHeader(Buffer& buffer, const char* message, NotifyClock* clock = nullptr);
// The USB ports that hold a device, with their parameters.
void writePortList(Buffer& buffer);

// Allocates the buffer: the header with message, then the port list.
void writeStatusReport(Buffer& buffer, const char* message, NotifyClock* clock = nullptr);
// Allocates the buffer: the header ("Parmeter list" or "FullStatus"), for the full status the
// memory and task sections, then the parameters.
void writeFullStatus(Buffer& buffer, bool parametersOnly, NotifyClock* clock = nullptr);
// The task table, one line per task; the bytes added.
int writeTaskTable(Buffer& buffer);
