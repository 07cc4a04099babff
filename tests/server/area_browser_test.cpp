// Browsing the alarm areas as the host does: the listings of the root and of an area, the
// fields each request asks for, the refusals, and a browser held across the close of its
// database.
#include <gtest/gtest.h>

#include "server/area_browser.h"
#include "tests/server/realtime_fixture.h"

namespace {

constexpr HRESULT E_BROWSE = WxCode(0x8ABC0005u);
constexpr u32 ALL = BROWSE_NAME | BROWSE_SEPARATOR | BROWSE_LEAF | BROWSE_TYPE | BROWSE_ACCESS | BROWSE_CLASS |
                    BROWSE_CHILDREN;

struct Listed {
    std::u16string name;
    u16 separator, leaf, itemClass, type, access;
    bool operator==(const Listed&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Listed& l) {
    return os << std::string(l.name.begin(), l.name.end()) << " sep " << l.separator << " leaf " << l.leaf
              << " class " << l.itemClass << " type " << l.type << " access " << l.access;
}

class AreaBrowserTest : public rttest::RealTimeWorld {
protected:
    void SetUp() override {
        RealTimeWorld::SetUp();
        for (const char16_t* path : {u"Plant\\X\\Deep", u"Plant\\Y", u"plantx", u"Area_1", u"Zeta"})
            ASSERT_TRUE(store().RegisterArea(path, true));
        ASSERT_EQ(server->NewBrowser(u"$Alarm", nullptr, &browser), S_OK);
        ASSERT_NE(browser, nullptr);
    }
    void TearDown() override {
        if (browser) browser->Release();
        RealTimeWorld::TearDown();
    }
    // Next until it refuses; the refusal must be the end of the listing.
    std::vector<Listed> listAll(u32 flags = ALL) {
        std::vector<Listed> out;
        for (int i = 0; i < 100; ++i) {
            BrowseItem item;
            item.name = u"stale";
            const HRESULT hr = browser->Next(flags, &item);
            if (hr != S_OK) {
                EXPECT_EQ(hr, E_BROWSE);
                break;
            }
            EXPECT_EQ(item.separatorHigh, 0);
            out.push_back({item.name, item.separator, item.leaf, item.itemClass, item.type, item.access});
        }
        return out;
    }

    INuvraBrowser* browser = nullptr;
};

const Listed kActive{u"active", u'.', 1, 7, 3, 1};
const Listed kUnacked{u"unacked", u'.', 1, 7, 3, 1};
const Listed kAck{u"ack", u'.', 1, 7, 2, 2};

TEST_F(AreaBrowserTest, TheRootListsElevenMembersThenItsAreas) {
    ASSERT_EQ(browser->SetCurrentFolder(u"$Alarm"), S_OK);
    const std::vector<Listed> expected = {
        kActive,
        kUnacked,
        kAck,
        {u"priority01.active-priority10.active", u'.', 1, 8, 3, 1},
        {u"priority01.unacked-priority10.unacked", u'.', 1, 8, 3, 1},
        {u"update", u'.', 1, 7, 2, 1},
        {u"message", u'.', 1, 7, 0x1006, 1},
        {u"tagname", u'.', 1, 7, 0x1006, 1},
        {u"areaname", u'.', 1, 7, 0x1006, 1},
        {u"priority", u'.', 1, 7, 3, 1},
        {u"process", u'.', 1, 7, 0x1006, 1},
        // Areas in the order of their names folded to lower case: '_' before letters.
        {u"Area_1", u'\\', 0, 14, 3, 3},
        {u"Plant", u'\\', 2, 14, 3, 3},
        {u"plantx", u'\\', 0, 14, 3, 3},
        {u"Zeta", u'\\', 0, 14, 3, 3},
    };
    EXPECT_EQ(listAll(), expected);
    // The end stays the end, and a new folder starts the listing again.
    BrowseItem item;
    EXPECT_EQ(browser->Next(ALL, &item), E_BROWSE);
    ASSERT_EQ(browser->SetCurrentFolder(u"$ALARM"), S_OK);
    EXPECT_EQ(listAll().size(), expected.size());
}

TEST_F(AreaBrowserTest, AnAreaListsThreeMembersThenItsSubAreas) {
    ASSERT_EQ(browser->SetCurrentFolder(u"$Alarm\\plant"), S_OK);
    EXPECT_EQ(listAll(), (std::vector<Listed>{kActive, kUnacked, kAck, {u"X", u'\\', 2, 14, 3, 3},
                                              {u"Y", u'\\', 0, 14, 3, 3}}));
    ASSERT_EQ(browser->SetCurrentFolder(u"$Alarm\\Plant\\X\\Deep"), S_OK);
    EXPECT_EQ(listAll(), (std::vector<Listed>{kActive, kUnacked, kAck}));
    // An area made since the folder was set shows up in the listing still to come.
    ASSERT_EQ(browser->SetCurrentFolder(u"$Alarm\\Plant"), S_OK);
    BrowseItem item;
    for (int i = 0; i < 4; ++i) ASSERT_EQ(browser->Next(ALL, &item), S_OK);
    EXPECT_EQ(item.name, u"X");
    ASSERT_TRUE(store().RegisterArea(u"Plant\\XA", true));
    ASSERT_EQ(browser->Next(ALL, &item), S_OK);
    EXPECT_EQ(item.name, u"XA");
}

TEST_F(AreaBrowserTest, OnlyTheFieldsAskedForAreFilled) {
    struct Case {
        u32 flags;
        u32 mask;  // of a member and of a sub-area
    } cases[] = {
        {0, 0},
        {BROWSE_NAME, BROWSE_NAME},
        {BROWSE_SEPARATOR, BROWSE_SEPARATOR},
        {BROWSE_LEAF, BROWSE_LEAF | BROWSE_CHILDREN},
        {BROWSE_TYPE | BROWSE_ACCESS, BROWSE_TYPE | BROWSE_ACCESS},
        {BROWSE_CLASS, BROWSE_CLASS},
        {ALL, ALL},
    };
    for (const auto& c : cases) {
        ASSERT_EQ(browser->SetCurrentFolder(u"$Alarm\\Plant"), S_OK);
        BrowseItem member, area;
        for (int i = 0; i < 3; ++i) ASSERT_EQ(browser->Next(c.flags, &member), S_OK);
        ASSERT_EQ(browser->Next(c.flags, &area), S_OK);
        EXPECT_EQ(member.mask, c.mask) << c.flags;
        EXPECT_EQ(area.mask, c.mask) << c.flags;
        EXPECT_EQ(member.name, c.flags & BROWSE_NAME ? u"ack" : u"") << c.flags;
        EXPECT_EQ(area.name, c.flags & BROWSE_NAME ? u"X" : u"") << c.flags;
        EXPECT_EQ(member.separator, c.flags & BROWSE_SEPARATOR ? u'.' : 0) << c.flags;
        EXPECT_EQ(area.leaf, c.flags & BROWSE_LEAF ? 2 : 0) << c.flags;
        EXPECT_EQ(member.type, c.flags & BROWSE_TYPE ? 2 : 0) << c.flags;
        EXPECT_EQ(area.access, c.flags & BROWSE_ACCESS ? 3 : 0) << c.flags;
        EXPECT_EQ(area.itemClass, c.flags & BROWSE_CLASS ? 14 : 0) << c.flags;
    }
    // A sub-area asked for its children alone still says whether it has any.
    ASSERT_EQ(browser->SetCurrentFolder(u"$Alarm\\Plant"), S_OK);
    BrowseItem area;
    for (int i = 0; i < 4; ++i) ASSERT_EQ(browser->Next(BROWSE_CHILDREN, &area), S_OK);
    EXPECT_EQ(area.leaf, 2);
    EXPECT_EQ(area.mask, BROWSE_LEAF | BROWSE_CHILDREN);
}

TEST_F(AreaBrowserTest, MissingItemsUnknownFoldersAndOtherItemsAreRefused) {
    BrowseItem item;
    EXPECT_EQ(browser->Next(ALL, &item), E_BROWSE) << "no folder set yet";
    for (const char16_t* folder :
         {u"$Alarm\\Nowhere", u"$Alarm\\Plant\\Z", u"$Alarm\\", u"", u"$Al", u"Plant", u"$Alarmist\\Plant"})
        EXPECT_EQ(browser->SetCurrentFolder(folder), E_BROWSE) << std::string(folder, folder + 3);
    EXPECT_EQ(browser->SetCurrentFolder(nullptr), E_BROWSE);
    EXPECT_EQ(browser->Next(ALL, &item), E_BROWSE) << "a refused folder leaves none";
    EXPECT_EQ(browser->Reserved4(), E_NOTIMPL);

    INuvraBrowser* other = reinterpret_cast<INuvraBrowser*>(1);
    EXPECT_EQ(server->NewBrowser(u"Plant", nullptr, &other), E_BROWSE);
    EXPECT_EQ(other, nullptr);
    EXPECT_EQ(server->NewBrowser(nullptr, nullptr, &other), E_BROWSE);
    EXPECT_EQ(server->NewBrowser(u"", nullptr, &other), E_BROWSE);
    ASSERT_EQ(server->NewBrowser(u"$alarm\\Plant", nullptr, &other), S_OK);
    void* asked = nullptr;
    EXPECT_EQ(other->QueryInterface(IID_INuvraBrowser, &asked), S_OK);
    EXPECT_EQ(asked, other);
    EXPECT_EQ(other->QueryInterface(IID_ICERealTime, &asked), E_NOINTERFACE);
    EXPECT_EQ(asked, nullptr);
    EXPECT_EQ(other->Release(), 1u);
    EXPECT_EQ(other->Release(), 0u);
}

// The host may hold a browser past the last close: the browser keeps the server object,
// but not the store, and every call is refused instead of reaching freed memory.
TEST_F(AreaBrowserTest, ABrowserHeldAcrossTheCloseIsRefused) {
    ASSERT_EQ(browser->SetCurrentFolder(u"$Alarm\\Plant"), S_OK);
    BrowseItem item;
    ASSERT_EQ(browser->Next(ALL, &item), S_OK);
    ICERealTime* rt = server;
    rt->AddRef();
    close();
    EXPECT_EQ(browser->Next(ALL, &item), E_BROWSE);
    EXPECT_EQ(browser->SetCurrentFolder(u"$Alarm"), E_BROWSE);
    EXPECT_EQ(browser->Next(ALL, &item), E_BROWSE);
    INuvraBrowser* late = reinterpret_cast<INuvraBrowser*>(1);
    EXPECT_EQ(rt->NewBrowser(u"$Alarm", nullptr, &late), E_BROWSE);
    EXPECT_EQ(late, nullptr);
    // The browser's reference and the host's: the last one frees the server.
    EXPECT_EQ(rt->Release(), 1u);
    EXPECT_EQ(browser->Release(), 0u);
    browser = nullptr;

    // The folder opens again as a new database with its areas.
    open();
    ASSERT_EQ(server->NewBrowser(u"$Alarm", nullptr, &browser), S_OK);
    ASSERT_EQ(browser->SetCurrentFolder(u"$Alarm\\Plant\\X"), S_OK);
    EXPECT_EQ(listAll().size(), 4u);
}

}  // namespace
