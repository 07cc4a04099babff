/*
 * Runs exchanges with the device through a transport object and turns failed reads and writes into
 * message ids for a sink. A caller takes a handle from OpenLogger, passes it to the write, read
 * and query calls, and hands it to CloseLogger. The session keeps no copy of the handle, so a
 * failed step leaves it open until the caller closes it. QueryLogger sends through
 * WriteLoggerBytes but reads its reply itself, because the length of a line is not known
 * beforehand.
 */
#include "netsetup/logger_session.h"

#include <chrono>

#include "netsetup/logger_strings.h"
#include "platform/loggerlink/loggerlink.h"

namespace netsetup {

int SystemLoggerTransport::OpenDevice() { return SvtUSBr_OpenDevice(); }
int SystemLoggerTransport::WriteDevice(int handle, const void* bytes, int count, int* written, int timeoutMs) {
    return SvtUSBr_WriteDevice(handle, bytes, count, written, timeoutMs);
}
int SystemLoggerTransport::ReadDevice(int handle, void* buffer, int count, int* got, int timeoutMs) {
    return SvtUSBr_ReadDevice(handle, buffer, count, got, timeoutMs);
}
int SystemLoggerTransport::CloseDevice(int handle) { return SvtUSBr_CloseDevice(handle); }

LoggerSession::LoggerSession(LoggerTransport& transport, MessageSink& messages, int timeoutMs)
    : transport_(transport), messages_(messages), timeoutMs_(timeoutMs) {}

int LoggerSession::OpenLogger() {
    const int handle = transport_.OpenDevice();
    if (handle == 0) messages_.ShowMessage(IDS_CANT_OPEN_DEVICE);
    return handle;
}

void LoggerSession::CloseLogger(int handle) { transport_.CloseDevice(handle); }

bool LoggerSession::WriteLoggerBytes(int handle, const char* bytes, int count) {
    int written = 0;
    // Zero from the transport means failure. A short write is not resumed: 6 bytes taken out of 10
    // ends the step with the message.
    if (transport_.WriteDevice(handle, bytes, count, &written, timeoutMs_) == 0 || written != count) {
        messages_.ShowMessage(IDS_WRITE_ERROR);
        return false;
    }
    return true;
}

bool LoggerSession::ReadLoggerBytes(int handle, char* buffer, int count) {
    using Clock = std::chrono::steady_clock;
    if (count == 0) return true;
    // One deadline for all the pieces: a device that keeps answering "nothing" cannot hold
    // the program longer than one time-out.
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs_);
    int done = 0;
    while (done < count) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        int got = 0;
        // A successful read of 0 bytes just loops until the deadline. The check on got keeps done
        // from passing count: with 4 of 10 bytes in, the next piece may hold at most 6.
        if (left <= 0 ||
            transport_.ReadDevice(handle, buffer + done, count - done, &got, static_cast<int>(left)) == 0 ||
            got < 0 || got > count - done) {
            messages_.ShowMessage(IDS_READ_ERROR);
            return false;
        }
        done += got;
    }
    return true;
}

bool LoggerSession::QueryLogger(const std::string& query, std::string& value, int handle) {
    // Keeps size() - 3 below from wrapping around; such a query fails with no message.
    if (query.size() < 3) return false;
    if (!WriteLoggerBytes(handle, query.data(), static_cast<int>(query.size()))) return false;
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs_);
    std::string line;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        char c = 0;
        int got = 0;
        // One byte at a time, so nothing after the LF is taken from the next reply. Unlike
        // ReadLoggerBytes, a read that yields 0 bytes is an error here.
        if (left <= 0 || transport_.ReadDevice(handle, &c, 1, &got, static_cast<int>(left)) == 0 || got != 1) {
            messages_.ShowMessage(IDS_READ_ERROR);
            return false;
        }
        if (c == '\n') break;
        if (c == '\r') continue;
        if (line.size() == kReplyLineMax) {  // longer than the line buffer holds
            messages_.ShowMessage(IDS_READ_ERROR);
            return false;
        }
        line += c;
    }
    // The header is the query without "?\r\n"; one separator character follows it.
    const std::size_t header = query.size() - 3;
    // For ":OPT:ID?\r\n" (10 characters) header is 7, so the reply ":OPT:ID 0" gives the value
    // from index 8, "0". The separator may be any character, and the value may be empty.
    if (line.size() < header + 1 || line.compare(0, header, query, 0, header) != 0) {
        messages_.ShowMessage(IDS_READ_ERROR);
        return false;
    }
    value = line.substr(header + 1);
    return true;
}

}  // namespace netsetup
