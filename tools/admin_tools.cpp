/*
 * Carries out two command line tools over the registry and service layers, taking their streams as
 * parameters and returning the exit status. The registry tool first sorts its words into type
 * flags and operands, checks their number and splits the key path into root and rest, and only
 * then touches the store; set has its own branch, while get, list and delete share one open key
 * and one status. The service tool collects names from the registry, then asks the service manager
 * about each. Both read values through QueryValue, which yields raw bytes that FormatData,
 * ReadText and ReadDword interpret.
 */
#include "tools/admin_tools.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ostream>

#include "platform/os/last_error.h"
#include "platform/os/nocase.h"
#include "platform/os/registry.h"
#include "platform/os/service_manager.h"
#include "platform/os/state_root.h"

namespace admintools {

namespace {

using namespace wxos;

const char kRegistryUsage[] =
    "usage: wxreg get KEY NAME\n"
    "       wxreg set KEY NAME VALUE [--sz | --expand | --dword | --multi]\n"
    "       wxreg list KEY\n"
    "       wxreg delete KEY [NAME]\n"
    "KEY is a full path such as HKEY_LOCAL_MACHINE\\SOFTWARE\\Velmora\\Quorlan\\IELogger (HKLM\\ and\n"
    "HKCU\\ for short); \"\" as NAME is the key's default value. set keeps the type of a value that\n"
    "exists (a new one is text unless a type is given); --multi takes VALUE as lines separated by\n"
    "'|'. delete without NAME deletes the key with everything below it. The store is the one of\n"
    "the state root $WENDRAX_ROOT (default /var/lib/wendrax).\n"
    "Exit status: 0 done, 1 no such key or value, or the store failed, 2 a bad command line.\n";

// Trailing line ends and full stops are cut off, because Fail puts the text at the end of a line
// of its own; a code without a system text shows as its number, such as "error 1234".
std::string ErrorText(i32 code) {
    std::string text;
    if (!FormatSystemMessage(static_cast<u32>(code), text)) text = "error " + std::to_string(code);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == '.')) text.pop_back();
    return text;
}

// The root and the rest of a full key path; false when the root is not one of the two.
bool SplitKey(const std::string& path, HKEY& root, std::string& rest) {
    // Without a backslash cut is npos, so the whole path is the root and rest is empty: HKLM gives
    // the root key itself, HKLM\SOFTWARE\X gives rest SOFTWARE\X.
    const size_t cut = path.find('\\');
    const std::string first = path.substr(0, cut);
    rest = cut == std::string::npos ? "" : path.substr(cut + 1);
    if (nocase::equal(first.c_str(), "HKEY_LOCAL_MACHINE") || nocase::equal(first.c_str(), "HKLM")) {
        root = HKEY_LOCAL_MACHINE;
    } else if (nocase::equal(first.c_str(), "HKEY_CURRENT_USER") || nocase::equal(first.c_str(), "HKCU")) {
        root = HKEY_CURRENT_USER;
    } else {
        return false;
    }
    return true;
}

const char* TypeName(u32 type) {
    switch (type) {
        case REG_SZ: return "REG_SZ";
        case REG_EXPAND_SZ: return "REG_EXPAND_SZ";
        case REG_DWORD: return "REG_DWORD";
        case REG_MULTI_SZ: return "REG_MULTI_SZ";
        case REG_BINARY: return "REG_BINARY";
        case REG_NONE: return "REG_NONE";
        default: return "REG_?";
    }
}

// The data as a person reads it: text as it is, a DWORD in decimal and hex, the strings of
// a multi-string separated by '|', anything else in hex.
std::string FormatData(u32 type, const std::string& data) {
    if (type == REG_SZ || type == REG_EXPAND_SZ) return std::string(data.c_str());
    // A DWORD whose size is not four bytes falls through to the hex dump.
    if (type == REG_DWORD && data.size() == 4) {
        u32 v = 0;
        // The number is stored low byte first, so the loop starts at the top byte: 0A 01 00 00
        // becomes 266, shown as 266 (0x10A).
        for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<u8>(data[static_cast<size_t>(i)]);
        char buf[32];
        std::snprintf(buf, sizeof buf, "%u (0x%X)", v, v);
        return buf;
    }
    if (type == REG_MULTI_SZ) {
        std::string out;
        size_t at = 0;
        // Each string ends in a zero and an empty string ends the list, so a, 0, b, 0, 0 prints as
        // a|b. The size check also stops at the end of data that lacks the final zero.
        while (at < data.size() && data[at] != 0) {
            const std::string part(data.c_str() + at);
            out += (out.empty() ? "" : "|") + part;
            at += part.size() + 1;
        }
        return out;
    }
    std::string hex;
    char buf[4];
    for (unsigned char c : data) {
        std::snprintf(buf, sizeof buf, "%02x", c);
        hex += (hex.empty() ? "" : " ") + std::string(buf);
    }
    return hex;
}

// Asks twice: first without a buffer for the size, then for the bytes. The name may be empty for
// the key's default value. type and data are meaningful only when the result is 0.
i32 QueryValue(HKEY key, const std::string& name, u32& type, std::string& data) {
    u32 size = 0;
    i32 rc = RegQueryValueExA(key, name.c_str(), nullptr, &type, nullptr, &size);
    if (rc != 0) return rc;
    data.assign(size, '\0');
    rc = RegQueryValueExA(key, name.c_str(), nullptr, &type, reinterpret_cast<u8*>(data.data()), &size);
    data.resize(size);
    return rc;
}

bool ParseDword(const std::string& text, u32& out) {
    // strtoull would accept a minus sign and wrap the number round, so it is refused first.
    if (text.empty() || text[0] == '-') return false;
    char* end = nullptr;
    errno = 0;
    // Base 0 lets the prefix choose: 16, 0x10 and 020 all give sixteen. Leftover characters,
    // 64-bit overflow (through errno) and values above 32 bits are refused.
    unsigned long long v = std::strtoull(text.c_str(), &end, 0);
    if (errno != 0 || *end != 0 || v > 0xFFFFFFFFull) return false;
    out = static_cast<u32>(v);
    return true;
}

int Fail(std::ostream& err, const std::string& what, i32 code) {
    err << "wxreg: " << what << ": " << ErrorText(code) << "\n";
    return 1;
}

int Usage(std::ostream& err, const std::string& why) {
    err << "wxreg: " << why << "\n" << kRegistryUsage;
    return 2;
}

}  // namespace

int RunRegistryTool(const std::vector<std::string>& argsIn, std::ostream& out, std::ostream& err) {
    std::vector<std::string> args;
    u32 forcedType = REG_NONE;
    bool typeGiven = false;
    // Type flags may stand anywhere among the words; what is left in args is the command and its
    // operands, in order.
    for (const std::string& a : argsIn) {
        if (a == "--help" || a == "-h" || a == "help") {
            out << kRegistryUsage;
            return 0;
        }
        const std::pair<const char*, u32> types[] = {
            {"--sz", REG_SZ}, {"--expand", REG_EXPAND_SZ}, {"--dword", REG_DWORD}, {"--multi", REG_MULTI_SZ}};
        bool isType = false;
        for (const auto& [flag, type] : types) {
            if (a == flag) {
                if (typeGiven && forcedType != type) return Usage(err, "more than one value type");
                forcedType = type;
                typeGiven = isType = true;
            }
        }
        if (isType) continue;
        // Only a double dash marks an option, so a value such as -5 still reaches set as an
        // operand.
        if (a.size() > 1 && a.rfind("--", 0) == 0) return Usage(err, "unknown option: " + a);
        args.push_back(a);
    }
    if (args.empty()) return Usage(err, "no command");
    const std::string& command = args[0];
    // The number of words including the command itself; 0 stands for a command not known here.
    // delete is checked on its own because its NAME is optional.
    const size_t want = command == "get" ? 3 : command == "set" ? 4 : command == "list" ? 2 : 0;
    if (command == "delete") {
        if (args.size() != 2 && args.size() != 3) return Usage(err, "delete takes KEY and an optional NAME");
    } else if (want == 0) {
        return Usage(err, "unknown command: " + command);
    } else if (args.size() != want) {
        return Usage(err, command + " takes " + (want == 2 ? "KEY" : want == 3 ? "KEY NAME" : "KEY NAME VALUE"));
    }
    if (typeGiven && command != "set") return Usage(err, "a value type goes with set only");
    HKEY root = nullptr;
    std::string path;
    if (!SplitKey(args[1], root, path))
        return Usage(err, "KEY must begin with HKEY_LOCAL_MACHINE\\ or HKEY_CURRENT_USER\\: " + args[1]);

    if (command == "set") {
        HKEY key = nullptr;
        i32 rc = RegCreateKeyExA(root, path.c_str(), 0, KEY_ALL_ACCESS, &key, nullptr);
        if (rc != 0) return Fail(err, "cannot make the key " + args[1], rc);
        const std::string& name = args[2];
        const std::string& text = args[3];
        u32 type = forcedType;
        // Without a flag the present value decides: a DWORD, expandable or multi-string value
        // keeps its type. A missing value, or one of another type such as REG_BINARY, is written
        // as REG_SZ.
        if (!typeGiven) {
            std::string old;
            u32 oldType = REG_NONE;
            type = QueryValue(key, name, oldType, old) == 0 &&
                           (oldType == REG_DWORD || oldType == REG_EXPAND_SZ || oldType == REG_MULTI_SZ)
                       ? oldType
                       : REG_SZ;
        }
        std::string data;
        if (type == REG_DWORD) {
            u32 v = 0;
            if (!ParseDword(text, v)) {
                RegCloseKey(key);
                return Usage(err, "the value " + name + " is a REG_DWORD: a number is needed, not " + text);
            }
            // Low byte first, as FormatData reads it back: 258 is stored as 02 01 00 00.
            for (int i = 0; i < 4; ++i) data.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
        } else if (type == REG_MULTI_SZ) {
            size_t at = 0;
            // a|b becomes a, 0, b, 0 and then the closing zero below. The test is <= so that an
            // empty VALUE, or the end after a trailing bar, still gets a pass and adds an empty
            // string.
            while (at <= text.size()) {
                const size_t bar = text.find('|', at);
                data += text.substr(at, bar == std::string::npos ? std::string::npos : bar - at);
                data.push_back('\0');
                if (bar == std::string::npos) break;
                at = bar + 1;
            }
            data.push_back('\0');
        } else {
            data = text;
            data.push_back('\0');
        }
        rc = RegSetValueExA(key, name.c_str(), 0, type, reinterpret_cast<const u8*>(data.data()),
                            static_cast<u32>(data.size()));
        RegCloseKey(key);
        if (rc != 0) return Fail(err, "cannot set " + name, rc);
        return 0;
    }

    HKEY key = nullptr;
    // Deleting needs write access; get and list ask for reading only. delete opens the key too, so
    // a missing one is reported before anything is removed.
    i32 rc = RegOpenKeyExA(root, path.c_str(), 0, command == "delete" ? KEY_ALL_ACCESS : KEY_READ, &key);
    if (rc != 0) return Fail(err, "no key " + args[1], rc);
    int status = 0;
    if (command == "get") {
        u32 type = 0;
        std::string data;
        rc = QueryValue(key, args[2], type, data);
        if (rc != 0) {
            status = Fail(err, "no value " + args[2] + " in " + args[1], rc);
        } else {
            out << FormatData(type, data) << "\n";
        }
    } else if (command == "list") {
        // Subkeys come first, marked by a trailing backslash, then the values. The first call that
        // fails ends each loop.
        for (u32 i = 0;; ++i) {
            char name[1024];
            // Set again on each pass: the call takes the buffer size here and puts the name's
            // length in its place.
            u32 size = sizeof name;
            if (RegEnumKeyExA(key, i, name, &size) != 0) break;
            out << name << "\\\n";
        }
        for (u32 i = 0;; ++i) {
            char name[1024];
            u32 size = sizeof name;
            u32 type = 0;
            if (RegEnumValueA(key, i, name, &size, &type, nullptr, nullptr) != 0) break;
            std::string data;
            QueryValue(key, name, type, data);
            out << (name[0] != 0 ? name : "(default)") << " = " << TypeName(type) << " " << FormatData(type, data)
                << "\n";
        }
    } else if (args.size() == 3) {
        rc = RegDeleteValueA(key, args[2].c_str());
        if (rc != 0) status = Fail(err, "no value " + args[2] + " in " + args[1], rc);
    } else {
        // The open above only showed that the key exists. Its handle is closed before the tree
        // goes, and the null keeps the common close at the end from closing it twice.
        RegCloseKey(key);
        key = nullptr;
        // Without this test HKLM alone would ask RegDeleteTreeA to act on the root itself.
        if (path.empty()) return Usage(err, "a root key cannot be deleted");
        rc = RegDeleteTreeA(root, path.c_str());
        if (rc != 0) status = Fail(err, "cannot delete " + args[1], rc);
    }
    if (key != nullptr) RegCloseKey(key);
    return status;
}

namespace {

const char kServiceUsage[] =
    "usage: wxsvc [NAME]\n"
    "Lists the services installed in the state root $WENDRAX_ROOT (default /var/lib/wendrax): name,\n"
    "state, process id, start type, last exit code (the service-specific code after a slash when\n"
    "there is one) and display name. Services are installed with \"PROGRAM -install -auto|-manual\".\n"
    "Exit status: 0 done, 1 the named service is not installed, 2 a bad command line.\n";

std::string StateName(u32 state) {
    switch (state) {
        case SERVICE_STOPPED: return "stopped";
        case SERVICE_START_PENDING: return "starting";
        case SERVICE_STOP_PENDING: return "stopping";
        case SERVICE_RUNNING: return "running";
        default: return "state " + std::to_string(state);
    }
}

std::string StartName(u32 start) {
    switch (start) {
        case 2: return "automatic";
        case 3: return "on demand";
        case 4: return "disabled";
        default: return "type " + std::to_string(start);
    }
}

std::string ReadText(HKEY key, const char* name) {
    u32 type = 0;
    std::string data;
    if (QueryValue(key, name, type, data) != 0 || (type != REG_SZ && type != REG_EXPAND_SZ)) return "";
    return std::string(data.c_str());
}

u32 ReadDword(HKEY key, const char* name, u32 fallback) {
    u32 type = 0;
    std::string data;
    // The size is checked as well as the type, since the loop below reads exactly four bytes.
    if (QueryValue(key, name, type, data) != 0 || type != REG_DWORD || data.size() != 4) return fallback;
    u32 v = 0;
    for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<u8>(data[static_cast<size_t>(i)]);
    return v;
}

}  // namespace

int RunServiceList(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
    if (!args.empty() && (args[0] == "--help" || args[0] == "-h" || args[0] == "help")) {
        out << kServiceUsage;
        return 0;
    }
    if (args.size() > 1 || (!args.empty() && args[0].rfind("-", 0) == 0)) {
        err << "wxsvc: " << (args.size() > 1 ? "one service name at most" : "unknown option: " + args[0]) << "\n"
            << kServiceUsage;
        return 2;
    }
    HKEY services = nullptr;
    std::vector<std::string> names;
    // A missing services key is no error: no names are found, and the listing consists of the
    // header alone unless a name was asked for.
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, SERVICES_KEY, 0, KEY_READ, &services) == 0) {
        for (u32 i = 0;; ++i) {
            char name[512];
            u32 size = sizeof name;
            if (RegEnumKeyExA(services, i, name, &size) != 0) break;
            if (args.empty() || nocase::equal(name, args[0].c_str())) names.emplace_back(name);
        }
    }
    if (!args.empty() && names.empty()) {
        if (services != nullptr) RegCloseKey(services);
        err << "wxsvc: no service " << args[0] << " is installed in the state root " << StateRoot() << "\n";
        return 1;
    }
    // If the manager cannot be opened the services are still listed, with unknown as state and
    // dashes for process id and exit code.
    SC_HANDLE manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_CONNECT);
    char line[512];
    std::snprintf(line, sizeof line, "%-20s %-9s %-7s %-10s %-10s %s\n", "SERVICE", "STATE", "PID", "START",
                  "LAST EXIT", "DISPLAY NAME");
    out << line;
    // names has entries only if services was opened, so the handle is valid throughout this loop.
    for (const std::string& name : names) {
        HKEY key = nullptr;
        std::string display;
        u32 start = 0;
        if (RegOpenKeyExA(services, name.c_str(), 0, KEY_READ, &key) == 0) {
            display = ReadText(key, "DisplayName");
            start = ReadDword(key, "Start", 0);
            RegCloseKey(key);
        }
        // Left unset because it is read only after QueryServiceStatus succeeds.
        SERVICE_STATUS status;
        std::string state = "unknown", pid = "-", exitCode = "-";
        SC_HANDLE service = manager != nullptr ? OpenServiceA(manager, name.c_str(), SERVICE_QUERY_STATUS) : nullptr;
        if (service != nullptr) {
            if (QueryServiceStatus(service, &status)) {
                state = StateName(status.dwCurrentState);
                // An exit code of 1066 with a service code of 3 shows as 1066/3; a service code of
                // 0 is left out.
                exitCode = std::to_string(status.dwWin32ExitCode);
                if (status.dwServiceSpecificExitCode != 0)
                    exitCode += "/" + std::to_string(status.dwServiceSpecificExitCode);
            }
            const i32 id = ServiceProcessId(service);
            if (id > 0) pid = std::to_string(id);
            CloseServiceHandle(service);
        }
        std::snprintf(line, sizeof line, "%-20s %-9s %-7s %-10s %-10s %s\n", name.c_str(), state.c_str(), pid.c_str(),
                      StartName(start).c_str(), exitCode.c_str(), display.c_str());
        out << line;
    }
    if (manager != nullptr) CloseServiceHandle(manager);
    if (services != nullptr) RegCloseKey(services);
    return 0;
}

}  // namespace admintools
