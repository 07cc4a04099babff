/*
 * Checks how an IcuBinding finds the ICU data and common libraries, loads them and hands out their
 * functions. A binding takes an IcuLoadConfig and loads nothing until Get() or a conversion that
 * needs ICU; from then on it keeps the outcome, whether loaded or failed. Most tests start from
 * the default configuration, replace the folder, names or suffix, and then look at the paths used
 * or the exception thrown. Tests that expect a successful load need the ICU named by the headers
 * to be installed. The last ones cover the folder read from the registry and the binding shared by
 * the process.
 */
#include "core/osdep/icu.h"

#include <dlfcn.h>
#include <link.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "core/osdep/text_conversion.h"
#include "core/osdep/winerror.h"
#include "platform/os/registry.h"
#include "tests/support/temp_dir.h"

namespace osdep = kv::tqm::osdep;
namespace ex = kv::tqm::exception;
using osdep::IcuBinding;
using osdep::IcuLoadConfig;

namespace {

// The configuration of the real ICU, with the folder answered by the test.
IcuLoadConfig configWithFolder(std::optional<std::string> folder,
                               std::atomic<int>* asked = nullptr) {
    // Only the folder answer is replaced, so the names and suffix stay those of the installed ICU.
    IcuLoadConfig c = IcuLoadConfig::Default();
    // The folder is captured by value because the callback runs after this function has returned.
    // The counter is captured as a pointer, so it has to outlive the binding.
    c.folder = [folder, asked]() {
        if (asked) asked->fetch_add(1);
        return folder;
    };
    return c;
}

// With no folder and two missing names, neither the folder nor the loader's own search can supply
// a library.
IcuLoadConfig nowhere() {
    IcuLoadConfig c = configWithFolder(std::nullopt);
    c.dataLibrary = "libwx-missing-icudata.so.0";
    c.commonLibrary = "libwx-missing-icuuc.so.0";
    return c;
}

// Where the loader finds a library by its bare name.
std::string installedPath(const std::string& name) {
    void* h = dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!h) return "";
    link_map* map = nullptr;
    std::string path;
    // The link map belongs to the loader, so its name is copied into the string before dlclose
    // gives the handle back.
    if (dlinfo(h, RTLD_DI_LINKMAP, &map) == 0 && map) path = map->l_name;
    dlclose(h);
    return path;
}

// Returns void because the ASSERT macros need that. A failed one leaves only this helper; the
// calling test runs on with the failure recorded.
void linkInto(const wxtest::TempDir& dir, const std::string& name) {
    const std::string target = installedPath(name);
    ASSERT_FALSE(target.empty()) << name;
    ASSERT_EQ(symlink(target.c_str(), dir.file(name).c_str()), 0);
}

}  // namespace

// The names and the suffix have to carry the same major version: for a major version of 72 they
// would be libicudata.so.72, libicuuc.so.72 and _72.
TEST(IcuBinding, DefaultNamesComeFromTheIcuHeaders) {
    const IcuLoadConfig c = IcuLoadConfig::Default();
    EXPECT_EQ(c.dataLibrary, "libicudata.so." + std::to_string(U_ICU_VERSION_MAJOR_NUM));
    EXPECT_EQ(c.commonLibrary, "libicuuc.so." + std::to_string(U_ICU_VERSION_MAJOR_NUM));
    EXPECT_EQ(c.symbolSuffix, "_" + std::to_string(U_ICU_VERSION_MAJOR_NUM));
}

TEST(IcuBinding, WithoutAFolderTheSearchPathIsUsed) {
    IcuBinding icu(configWithFolder(std::nullopt));
    // Constructing the binding loads nothing; the Get() below does.
    EXPECT_FALSE(icu.IsBuilt());
    osdep::IcuFunctions& f = icu.Get();
    EXPECT_TRUE(f.IsLoaded());
    // Path() gives the name as it was handed to the loader, so a bare name here shows that no
    // folder was put in front.
    EXPECT_STREQ(f.DataLibrary().Path().c_str(), IcuLoadConfig::Default().dataLibrary.c_str());
    EXPECT_STREQ(f.CommonLibrary().Path().c_str(), IcuLoadConfig::Default().commonLibrary.c_str());
    for (void* p : {reinterpret_cast<void*>(f.ucnv_open), reinterpret_cast<void*>(f.ucnv_close),
                    reinterpret_cast<void*>(f.ucnv_setToUCallBack),
                    reinterpret_cast<void*>(f.ucnv_cbToUWriteUChars),
                    reinterpret_cast<void*>(f.ucnv_toUChars),
                    reinterpret_cast<void*>(f.ucnv_getMinCharSize),
                    reinterpret_cast<void*>(f.ucnv_cbFromUWriteBytes),
                    reinterpret_cast<void*>(f.ucnv_setFromUCallBack),
                    reinterpret_cast<void*>(f.ucnv_fromUChars),
                    reinterpret_cast<void*>(f.u_strFromWCS), reinterpret_cast<void*>(f.u_strToWCS),
                    reinterpret_cast<void*>(f.u_strcasecmp)}) {
        EXPECT_NE(p, nullptr);
    }
    // A real conversion shows that the pointers work together: U+20AC becomes the three UTF-8
    // bytes E2 82 AC.
    EXPECT_STREQ(osdep::WideToAnsi(icu, u"\u20AC", "").get(), "\xE2\x82\xAC");
}

TEST(IcuBinding, FolderHoldingBothLibrariesIsUsed) {
    wxtest::TempDir dir;
    const IcuLoadConfig def = IcuLoadConfig::Default();
    linkInto(dir, def.dataLibrary);
    linkInto(dir, def.commonLibrary);
    IcuBinding icu(configWithFolder(dir.path()));
    osdep::IcuFunctions& f = icu.Get();
    EXPECT_STREQ(f.DataLibrary().Path().c_str(), dir.file(def.dataLibrary).c_str());
    EXPECT_STREQ(f.CommonLibrary().Path().c_str(), dir.file(def.commonLibrary).c_str());
}

// The folder is taken for both libraries or for neither. Although it holds the data library, that
// one is loaded by its bare name too, which keeps the pair from coming out of two different
// places.
TEST(IcuBinding, FolderWithoutTheCommonLibraryFallsBackToBareNames) {
    wxtest::TempDir dir;
    const IcuLoadConfig def = IcuLoadConfig::Default();
    linkInto(dir, def.dataLibrary);
    IcuBinding icu(configWithFolder(dir.path()));
    osdep::IcuFunctions& f = icu.Get();
    EXPECT_TRUE(f.IsLoaded());
    EXPECT_STREQ(f.DataLibrary().Path().c_str(), def.dataLibrary.c_str());
    EXPECT_STREQ(f.CommonLibrary().Path().c_str(), def.commonLibrary.c_str());
}

TEST(IcuBinding, UnusableFoldersFallBackToBareNames) {
    // 5001 characters, more than the 4096 that Linux allows for a path.
    const std::string tooLong = "/" + std::string(5000, 'a');
    // a relative folder would be looked up from the current directory: never used
    wxtest::TempDir dir;
    const IcuLoadConfig def = IcuLoadConfig::Default();
    linkInto(dir, def.dataLibrary);
    linkInto(dir, def.commonLibrary);
    char previous[4096];
    ASSERT_NE(getcwd(previous, sizeof previous), nullptr);
    // From "/", the temporary folder's path without its first slash still leads to the folder:
    // "tmp/x" would reach "/tmp/x". Both links are there, so a bare name in the result shows that
    // the relative folder was refused, not that it was empty.
    ASSERT_EQ(chdir("/"), 0);
    const std::string relative = dir.path().substr(1);
    for (const std::string& folder :
         {std::string("/nonexistent/icu"), tooLong, std::string(""), relative}) {
        IcuBinding icu(configWithFolder(folder));
        EXPECT_STREQ(icu.Get().DataLibrary().Path().c_str(),
                     IcuLoadConfig::Default().dataLibrary.c_str())
            << folder.substr(0, 40);
    }
    // The working directory belongs to the whole process, so later tests would inherit "/" without
    // this.
    ASSERT_EQ(chdir(previous), 0);
}

TEST(IcuBinding, NoLibrariesAnywhereFailsEveryConversionAtOnce) {
    IcuBinding icu(nowhere());
    // conversions that need no ICU still work and do not build the binding
    EXPECT_STREQ(osdep::WideToAnsi(icu, u"", "").get(), "");
    // The null locale is refused before the binding is touched, which the IsBuilt() check below
    // confirms.
    EXPECT_THROW(osdep::WideToAnsi(icu, u"x", nullptr), ex::InvalidLocale);
    EXPECT_FALSE(icu.IsBuilt());

    std::atomic<int> notLoaded{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        // Only LibraryNotLoaded is caught. Any other exception would leave the thread function and
        // end the process, so a wrong type cannot go unnoticed.
        threads.emplace_back([&] {
            for (int i = 0; i < 50; ++i) {
                try {
                    if (i % 2) {
                        osdep::WideToAnsi(icu, u"x", "");
                    } else {
                        // A length of 0 still reaches the binding in this direction; otherwise the
                        // count below would stop at 200 instead of 400.
                        osdep::AnsiToWide(icu, "", 0, "");
                    }
                } catch (const ex::LibraryNotLoaded& e) {
                    EXPECT_STREQ(e.what(), "Failed to load library");
                    EXPECT_STREQ(e.file(), "icu");
                    EXPECT_EQ(e.line(), 59);
                    notLoaded.fetch_add(1);
                }
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(notLoaded.load(), 8 * 50);
    // A failed load counts as built: the binding has its answer, and later callers get the same
    // failure.
    EXPECT_TRUE(icu.IsBuilt());
}

TEST(IcuBinding, MissingEntryPointGoesToTheFirstCallerOnly) {
    IcuLoadConfig c = configWithFolder(std::nullopt);
    // The libraries themselves load, but no function is found under this suffix, so the failure
    // comes from the symbol lookup.
    c.symbolSuffix = "_wx_none";
    IcuBinding icu(c);
    try {
        icu.Get();
        FAIL() << "nothing thrown";
    } catch (const osdep::WinError& e) {
        EXPECT_EQ(e.GetOsCode(), 127);
        EXPECT_STREQ(e.file(), "SharedLibrary");
    }
    // The lookup error was reported once, to the caller that ran the load. From then on the
    // binding only says that it is not loaded, to Get() and to conversions alike.
    EXPECT_THROW(icu.Get(), ex::LibraryNotLoaded);
    EXPECT_THROW(osdep::AnsiToWide(icu, "a", 1, ""), ex::LibraryNotLoaded);
}

TEST(IcuBinding, ConcurrentFirstCallsBuildOnce) {
    std::atomic<int> asked{0};
    IcuBinding icu(configWithFolder(std::nullopt, &asked));
    constexpr int THREADS = 8;
    std::latch start(THREADS);
    std::atomic<int> converted{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t) {
        threads.emplace_back([&] {
            // Holds the threads until all eight have arrived, so that their first calls to the
            // binding overlap as much as possible.
            start.arrive_and_wait();
            auto r = osdep::AnsiToWide(icu, "\xE2\x82\xAC", 3, "");
            if (std::u16string(r.get()) == u"\u20AC") converted.fetch_add(1);
        });
    }
    for (auto& t : threads) t.join();
    // The folder is asked for during the load, so a single question means a single load.
    EXPECT_EQ(asked.load(), 1);
    EXPECT_EQ(converted.load(), THREADS);
}

TEST(IcuBinding, RegistryWithoutTheValueMeansNoFolder) {
    wxtest::ScopedStateRoot root;
    EXPECT_FALSE(osdep::ReadIcuFolderFromRegistry().has_value());
}

TEST(IcuBinding, RegistryFolderIsRead) {
    wxtest::ScopedStateRoot root;
    wxos::HKEY key = nullptr;
    if (wxos::RegCreateKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Velmora\\Common\\TQM Shared", 0,
                              wxos::KEY_ALL_ACCESS, &key, nullptr) != 0) {
        GTEST_SKIP() << "the registry store takes no writes";
    }
    // The stored size includes the terminating null: "/opt/icu/lib" has 12 characters and is
    // written as 13 bytes.
    auto set = [&](const std::string& v) {
        ASSERT_EQ(wxos::RegSetValueExA(key, "ICUDIR", 0, wxos::REG_SZ,
                                       reinterpret_cast<const u8*>(v.c_str()),
                                       static_cast<u32>(v.size() + 1)),
                  0);
    };
    set("/opt/icu/lib");
    EXPECT_EQ(osdep::ReadIcuFolderFromRegistry(), std::optional<std::string>("/opt/icu/lib"));
    set("");
    EXPECT_FALSE(osdep::ReadIcuFolderFromRegistry().has_value());
    const u32 number = 5;
    // The value exists but is a number, and only a string is accepted as a folder.
    ASSERT_EQ(wxos::RegSetValueExA(key, "icuDir", 0, wxos::REG_DWORD,
                                   reinterpret_cast<const u8*>(&number), 4),
              0);
    EXPECT_FALSE(osdep::ReadIcuFolderFromRegistry().has_value());
    wxos::RegCloseKey(key);
}

TEST(IcuBinding, ProcessBindingIsBuiltOnceAndShared) {
    osdep::IcuFunctions& a = osdep::GetIcuFunctions();
    osdep::IcuFunctions& b = osdep::GetIcuFunctions();
    EXPECT_EQ(&a, &b);
    EXPECT_TRUE(a.IsLoaded());
    EXPECT_TRUE(osdep::ProcessIcuBinding().IsBuilt());
}

TEST(IcuBinding, DefaultConfigurationLoadsFromTheRegistryFolder) {
    wxtest::ScopedStateRoot root;
    wxtest::TempDir dir;
    const IcuLoadConfig def = IcuLoadConfig::Default();
    linkInto(dir, def.dataLibrary);
    linkInto(dir, def.commonLibrary);
    wxos::HKEY key = nullptr;
    if (wxos::RegCreateKeyExA(HKEY_LOCAL_MACHINE, "Software\\Velmora\\Common\\TQM Shared", 0,
                              wxos::KEY_ALL_ACCESS, &key, nullptr) != 0) {
        GTEST_SKIP() << "the registry store takes no writes";
    }
    ASSERT_EQ(wxos::RegSetValueExA(key, "icuDir", 0, wxos::REG_SZ,
                                   reinterpret_cast<const u8*>(dir.path().c_str()),
                                   static_cast<u32>(dir.path().size() + 1)),
              0);
    wxos::RegCloseKey(key);

    // The value has to be in the registry before Get(), because this configuration takes its
    // folder from there.
    IcuBinding icu(IcuLoadConfig::Default());
    // Checking one library is enough, as a folder is used for both or not at all.
    EXPECT_STREQ(icu.Get().CommonLibrary().Path().c_str(), dir.file(def.commonLibrary).c_str());
    EXPECT_STREQ(osdep::WideToAnsi(icu, u"\u4E2D", "").get(), "\xE4\xB8\xAD");
}
