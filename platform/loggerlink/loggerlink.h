// The data logger's USB transport. A USB CDC logger appears as a serial terminal device
// (normally /dev/ttyACM0); this layer opens it in raw mode, so neither line-end
// translation, echo nor signal characters touch the bytes, and bounds every read and write
// by a deadline.
//
// The device: $NETSETUP_DEVICE when set, else the first of /dev/ttyACM0 .. /dev/ttyACM9
// that exists. It is opened exclusively (a second open of the same device fails) and input
// left over from an earlier exchange is discarded at open.
//
// Handles are small positive numbers; 0 is no device. Time-outs are in milliseconds.
#pragma once

#include <string>

// 0 when the device cannot be opened (LoggerLinkLastError says why).
int SvtUSBr_OpenDevice();
// Writes count bytes, waiting at most timeoutMs in all: nonzero when no error occurred;
// *written is what went out (less than count when the deadline came first).
int SvtUSBr_WriteDevice(int handle, const void* bytes, int count, int* written, int timeoutMs);
// Waits at most timeoutMs for input and reads what is there, up to count bytes: nonzero
// with *got > 0; 0 with *got 0 on a time-out, a hang-up or an error.
int SvtUSBr_ReadDevice(int handle, void* buffer, int count, int* got, int timeoutMs);
// Closes the device; nonzero for a known handle.
int SvtUSBr_CloseDevice(int handle);

// The device path OpenDevice uses now.
std::string LoggerDevicePath();
// What the last failed open of this thread failed on: the path and the system's reason.
std::string LoggerLinkLastError();
