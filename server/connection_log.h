// Diagnostics of the client connections. They go to the debug output until the connection
// layer is given a log of its own.
#pragma once

class ConnectionLog {
public:
    virtual ~ConnectionLog() = default;
    virtual void Write(const char* text) = 0;
};

// Writes "quorlan: <text>" lines to the debug output.
class DebugConnectionLog final : public ConnectionLog {
public:
    void Write(const char* text) override;
};
