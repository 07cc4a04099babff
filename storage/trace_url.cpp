/*
 * Splits a trace URL into named, typed elements by walking from delimiter to delimiter. The
 * constructor fills a small table of delimiter pairs; parse then cuts one element at a time, looks
 * up the pair around it and appends a Component. The lookup also consults the components already
 * collected, so elements have to be typed in URL order, each before it is appended.
 */
#include "storage/trace_url.h"

#include <algorithm>

#include "core/item_path.h"

namespace quorlan {

namespace {
bool equalNoCase(const WString& a, const WString& b) { return a.length() == b.length() && a == b; }
}  // namespace

NodeType UrlTransition::match(const WString& b, const WString& a) const {
    return equalNoCase(b, before) && equalNoCase(a, after) ? type : 0;
}

UrlParser::UrlParser(const wchar16* url) : url_(url ? url : u"") { buildTransitions(); }

void UrlParser::buildTransitions() {
    transitions_ = {
        {u"\\\\", u"\\", NT_MACHINE}, {u"\\\\", u"", NT_MACHINE}, {u"\\", u"\\", NT_FOLDER},
        {u"\\", u".", NT_OBJECT},     {u".", u".", NT_OBJECT_FOLDER}, {u"\\", u"", NT_LEAF},
        {u".", u"", NT_LEAF},
    };
}

// In \\M\P\F\V, P is typed while only M is stored and becomes the process; at F two components are
// stored, so F stays a folder.
NodeType UrlParser::fixType(NodeType type) const {
    // The folder right after a lone machine is the process.
    if (type == NT_FOLDER && components_.size() == 1 && components_[0].type == NT_MACHINE)
        return NT_PROCESS;
    return type;
}

NodeType UrlParser::lookupType(const WString& before, const WString& after) const {
    for (const UrlTransition& t : transitions_) {
        NodeType type = t.match(before, after);
        if (type != 0) return fixType(type);
    }
    return 0;
}

bool UrlParser::parse(bool withComputer) {
    components_.clear();
    const std::u16string_view url = url_.view();
    const wchar16* urlEnd = url.data() + url.size();
    const wchar16* text = url.data();
    bool first = withComputer;
    for (;;) {
        const std::u16string_view rest(text, static_cast<std::size_t>(urlEnd - text));
        const wchar16* b = nullptr;
        const wchar16* e = nullptr;
        FindItemPathComponent(rest, &b, &e, first);
        if (!(b < e)) return true;
        if (e - b >= 2 && b[0] == u'.' && b[1] == u'.') return true;  // the rest is ignored
        // A machine name keeps its dots (\\10.0.0.1\P\V) as in item paths; only a final "."
        // of the URL is the delimiter after the last element, whatever that element is.
        if (e == urlEnd && e - b >= 2 && e[-1] == u'.') --e;
        // text still points at the delimiter in front of the element; the minimum keeps the
        // two-unit read inside a shorter URL.
        WString before(text, first ? static_cast<u32>(std::min<std::ptrdiff_t>(2, urlEnd - text)) : 1u);
        WString after = e < urlEnd ? WString(e, 1) : WString();
        NodeType type = lookupType(before, after);
        if (type == 0) return false;
        components_.push_back(Component{WString(b, static_cast<u32>(e - b)), type, before});
        if (e == urlEnd) return true;
        text = e;
        first = false;
    }
}

// The iterator walks the live vector, so calling parse again while it is in use clears the
// elements under it.
IIterator<Component>* UrlParser::components() {
    auto* it = new ComponentIterator(&components_);
    it->AddRef();
    return it;
}

WString lastPathElement(const wchar16* url) {
    UrlParser parser(url);
    if (!parser.parse(true) || parser.componentList().empty()) return WString();
    return parser.componentList().back().name;
}

}  // namespace quorlan
