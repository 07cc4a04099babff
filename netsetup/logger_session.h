// One exchange with the data logger: open the device, write command lines, read reply
// lines, close; every failure shown as its message. Command lines are ASCII ending in
// CR LF; a query is a header and "?"; a reply line is the header, one separator character
// and the value, ending in LF, with every CR dropped.
//
// Bounds: a reply line holds at most 63 characters (a longer one is a read error, never an
// overrun); reading one line takes at most the transport's time-out in all, however the
// bytes dribble in.
#pragma once

#include <string>

namespace netsetup {

// The four calls of the logger's transport (their meaning in platform/loggerlink).
class LoggerTransport {
public:
    virtual ~LoggerTransport() = default;
    virtual int OpenDevice() = 0;
    virtual int WriteDevice(int handle, const void* bytes, int count, int* written, int timeoutMs) = 0;
    virtual int ReadDevice(int handle, void* buffer, int count, int* got, int timeoutMs) = 0;
    virtual int CloseDevice(int handle) = 0;
};

// The serial-device transport.
class SystemLoggerTransport final : public LoggerTransport {
public:
    int OpenDevice() override;
    int WriteDevice(int handle, const void* bytes, int count, int* written, int timeoutMs) override;
    int ReadDevice(int handle, void* buffer, int count, int* got, int timeoutMs) override;
    int CloseDevice(int handle) override;
};

// Shows a message of the string table (with the stop icon).
class MessageSink {
public:
    virtual ~MessageSink() = default;
    virtual void ShowMessage(int stringId) = 0;
};

constexpr int kTransportTimeoutMs = 10000;
constexpr std::size_t kReplyLineMax = 63;

class LoggerSession {
public:
    LoggerSession(LoggerTransport& transport, MessageSink& messages, int timeoutMs = kTransportTimeoutMs);

    // The device's handle, or 0 after showing "Can't open device.".
    int OpenLogger();
    void CloseLogger(int handle);
    // One write of all the bytes; a failed or short write shows "Write error.".
    bool WriteLoggerBytes(int handle, const char* bytes, int count);
    // Reads exactly count bytes; a failed read shows "Read error.".
    bool ReadLoggerBytes(int handle, char* buffer, int count);
    // Writes the query ("...?\r\n"), reads its reply line and gives the value after the
    // header and its separator. A reply that does not begin with the header, ends before
    // the separator, or is too long shows "Read error.".
    bool QueryLogger(const std::string& query, std::string& value, int handle);

    MessageSink& Messages() { return messages_; }

private:
    LoggerTransport& transport_;
    MessageSink& messages_;
    int timeoutMs_;
};

}  // namespace netsetup
