/*
 * Opens the alarm store of a database folder read-only and prints one of four reports on it.
 * runAleAdmin checks the arguments, takes a shared lock where the folder has a lock file, and
 * hands the opened store to the function for the command. Records are read straight from the
 * record files, while alarms are found through the index chains and then looked up in those files.
 * Reports go to out and refusals to err; the check alone turns what it finds into exit status 1.
 */
#include "tools/ale_survey.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdio>
#include <ostream>

#include "events/ale_folder.h"
#include "events/quorlan_events.h"
#include "events/store_check.h"
#include "platform/os/utf8.h"

namespace aleadmin {

namespace {

const char* const USAGE =
    "usage: aleadmin FOLDER COMMAND\n"
    "  records   every record file and the records in use\n"
    "  alarms    the active and the unacknowledged alarms\n"
    "  areas     the area tree with its counters, and the priority counters\n"
    "  check     check record files, index files and counters (exit 1 when damaged)\n"
    "The folder is read only; it must not be open in a server.\n";

// A null text becomes an empty string, so callers need no test of their own.
std::string text(const wchar16* s) { return s ? wxos::Utf16ToUtf8Shown(s) : std::string(); }

// Gives 16 digits with leading zeros. printEntry relies on that width: for 32-bit flags it drops
// the first 8 digits, so 0x11 prints as 00000011.
std::string hex(unsigned long long v) {
    char b[24];
    std::snprintf(b, sizeof b, "%016llx", v);
    return b;
}

// Optional fields are printed by their flags, except areas, which go by the array and its count.
// Times come out as the raw stored numbers.
void printEntry(const AleEntry& e, std::ostream& out) {
    out << "  handle " << hex(e.handle) << ((e.flags & ALE_F_ALARM) ? " alarm" : " event") << " flags "
        << hex(e.flags).substr(8);
    if (e.flags & (ALE_F_SET_TIME | ALE_F_EVENT_TIME)) out << " time " << e.time;
    if (e.flags & ALE_F_RESET_TIME) out << " reset " << e.resetTime;
    if (e.flags & ALE_F_ACK_TIME) out << " ack " << e.ackTime;
    if (e.flags & ALE_F_PRIORITY) out << " priority " << e.priority;
    for (u32 a = 0; e.areas && a < e.areaCount; ++a) out << " area \"" << text(e.areas[a]) << "\"";
    if (e.flags & ALE_F_MESSAGE) out << " message \"" << text(e.message) << "\"";
    out << "\n";
}

void printRecords(QuorlanEvents& store, std::ostream& out) {
    for (const auto& [n, f] : store.aleFiles()) {
        const AleFileHeader& h = f->header();
        char name[16];
        std::snprintf(name, sizeof name, "Ale%05u.ale", unsigned(n));
        out << name << ": version "
            << h.version << ", " << h.capacity << " records, " << h.inUse << " in use, free head " << h.freeHead
            << ", free tail " << h.freeTail << ", string end " << h.stringEnd << (f->repaired() ? ", free list repaired" : "")
            << "\n";
        // The scan is used only for the numbers of the records; each entry is then read afresh
        // with its texts.
        f->scanRecords(0xFFFFFFFF, [&](u32 i, AleEntry&, bool) {
            AleEntry e;
            e.flags = 0xFFFFFFFF;
            // The number is printed before the read, so a record whose texts fail is still listed.
            out << " record " << i << "\n";
            if (f->getEventPrivate(e, i, true, nullptr)) {
                printEntry(e, out);
            } else {
                out << "  (its texts cannot be read)\n";
            }
            ReleaseAleEntry(e);
        });
    }
}

// Goes from index to record: each index entry names a file number and a record number, and the
// details come from that record.
void printChain(QuorlanEvents& store, AleChain& chain, const char* title, std::ostream& out) {
    out << title << ":\n";
    for (auto& [key, f] : chain.files)
        for (u32 p = 0; p < f->count(); ++p) {
            AleIndexEntry ie;
            if (!f->getEvent(p, ie)) continue;
            AleFile* af = store.findAleFile(ie.fileNumber);
            AleEntry e;
            e.flags = 0xFFFFFFFF;
            // The file may be missing as well as the record unreadable. Both end in the line
            // below, which takes the handle from the index so the alarm can still be identified.
            if (af && af->getEventPrivate(e, ie.record, true, nullptr)) {
                printEntry(e, out);
            } else {
                out << "  handle " << hex(ie.handle()) << " (record " << ie.record << " of file " << ie.fileNumber
                    << " cannot be read)\n";
            }
            ReleaseAleEntry(e);
        }
}

// Prints an area before its children, depth first. Lines are not indented, as the full name
// already shows the place in the tree; the root has an empty name and gets a label.
void printArea(const EventArea& a, std::ostream& out) {
    out << (a.fullName().empty() ? std::string("(root)") : text(a.fullName().c_str())) << ": registrations "
        << a.registrations() << ", active " << a.activeOwn() << " own " << a.activeBelow() << " below, unacknowledged "
        << a.unackedOwn() << " own " << a.unackedBelow() << " below\n";
    for (const auto& [k, c] : a.children()) printArea(*c, out);
}

void printAreas(QuorlanEvents& store, std::ostream& out) {
    printArea(store.rootArea(), out);
    // Statistics 1 to 10 count active alarms and 11 to 20 unacknowledged ones: band 3 reads 3 and
    // 13 and prints as priority03.
    for (u32 band = 1; band <= 10; ++band)
        out << "priority" << (band < 10 ? "0" : "") << band << ": active " << store.statistic(band)
            << ", unacknowledged " << store.statistic(10 + band) << "\n";
}

// Lines marked damage are counted and decide the result; lines marked note are information and
// leave the exit status at 0.
int printCheck(QuorlanEvents& store, const std::string& dir, std::ostream& out) {
    int damage = 0;
    for (const ale::FolderFile& f : ale::FindStoreFiles(dir, ale::FileKind::Record)) {
        const u32 n = ale::ParseStoreName(f.name)->number;
        // The range test must come before the cast to u16, which would turn file number 65537 into
        // 1 and find the wrong file.
        if (n > 0xFFFF || !store.findAleFile(u16(n))) {
            out << "damage: " << f.name << " is not a readable record file\n";
            ++damage;
        } else if (store.findAleFile(u16(n))->repaired()) {
            out << "note: " << f.name << " has a free list that the next open repairs\n";
        }
    }
    for (const ale::FolderFile& f : ale::FindStoreFiles(dir, ale::FileKind::Corrupt))
        out << "note: " << f.name << " is a damaged record file that was set aside\n";
    if (store.startBranch() != 1)
        out << "note: the master index does not describe the files; the next open rebuilds the index\n";
    for (const std::string& p : ale::CheckStoreInvariants(store)) {
        out << "damage: " << p << "\n";
        ++damage;
    }
    out << (damage ? "damaged\n" : "clean\n");
    return damage ? 1 : 0;
}

}  // namespace

int runAleAdmin(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
    // Help that was asked for goes to out with status 0; a wrong number of arguments sends the
    // same text to err with status 2.
    if (args.size() == 1 && (args[0] == "-h" || args[0] == "--help" || args[0] == "help")) {
        out << USAGE;
        return 0;
    }
    if (args.size() != 2) {
        err << USAGE;
        return 2;
    }
    const std::string& dir = args[0];
    const std::string& command = args[1];
    // Unknown commands are refused before the folder is touched, which lets the last branch below
    // stand for check without a test.
    if (command != "records" && command != "alarms" && command != "areas" && command != "check") {
        err << "aleadmin: unknown command \"" << command << "\"\n" << USAGE;
        return 2;
    }
    // Opened only to learn whether the folder can be read, for a clearer message than a failed
    // store would give.
    DIR* d = ::opendir(dir.c_str());
    if (!d) {
        err << "aleadmin: cannot read the folder " << dir << "\n";
        return 2;
    }
    ::closedir(d);
    // A server holds the folder's lock exclusively while the database is open.
    const int lock = ::open((dir + "/tdb.lock").c_str(), O_RDONLY | O_CLOEXEC);
    // A shared lock lets several of these runs work side by side but fails against the server's
    // exclusive one, and LOCK_NB makes it fail at once instead of waiting. If the lock file cannot
    // be opened, the run goes on without a lock.
    if (lock >= 0 && ::flock(lock, LOCK_SH | LOCK_NB) != 0) {
        ::close(lock);
        err << "aleadmin: the folder " << dir << " is open in a server\n";
        return 2;
    }
    int rc = 0;
    {
        // The inner block ends the store's life before the lock is given up below.
        QuorlanEvents store;
        if (!store.initialize(dir, true)) {
            err << "aleadmin: the alarms and events of " << dir << " cannot be read\n";
            rc = 2;
        } else if (command == "records") {
            printRecords(store, out);
        } else if (command == "alarms") {
            printChain(store, store.setChain(), "active", out);
            printChain(store, store.ackChain(), "unacknowledged", out);
        } else if (command == "areas") {
            printAreas(store, out);
        } else {
            rc = printCheck(store, dir, out);
        }
        // Reached after a failed initialize too, so every path out of the block passes through it.
        store.destroy(false);
    }
    if (lock >= 0) ::close(lock);
    return rc;
}

}  // namespace aleadmin
