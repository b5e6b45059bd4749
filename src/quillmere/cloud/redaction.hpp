// Keeping a token out of texts that reach a log or a terminal.
#pragma once

#include "quillmere/runtime/toolkit.hpp"

#include <string>

namespace quillmere::cloud {

namespace py = pybind11;
using namespace pybind11::literals;

// The text a token is written as in place of the token: in error messages,
// in reply bodies quoted in them.
inline constexpr const char* HIDDEN = "***";

namespace detail {

// A pattern of the hexadecimal digits of `n` (at least `width` of them) in
// either case, as decoders read them.
inline std::string hex_digits(long n, int width) {
    std::string digits = qm::str(py::str("{:0{}x}").format(n, width)), pattern;
    for (char d : digits) pattern += d >= 'a' ? std::string("[") + d + char(d - 'a' + 'A') + "]" : std::string(1, d);
    return pattern;
}

// The numbers of the character references that html.unescape reads as `c`:
// its own code point, unless that is one of the numbers the HTML standard
// maps elsewhere (0x80-0x9F to windows-1252, 0x00 and 0x0D), and those of
// them that map to it.
inline py::list reference_numbers(py::handle c) {
    py::object unescape = qm::late("html", "unescape");
    py::list found;
    py::list candidates;
    candidates.append(qm::builtin("ord")(c));
    for (long n : {0x00L, 0x0DL}) candidates.append(n);
    for (long n = 0x80; n < 0xA0; ++n) candidates.append(n);
    for (py::handle n : candidates) {
        if (qm::eq(unescape(py::str("&#{};").format(n)), c) && !found.contains(n)) found.append(n);
    }
    return found;
}

// The JSON escapes that json.loads decodes to `c`.
inline void json_forms(py::handle c, py::list& forms) {
    static const std::pair<const char*, const char*> SHORT[] = {
        {"\"", "\\\""}, {"\\", "\\\\"}, {"/", "\\/"}, {"\b", "\\b"}, {"\f", "\\f"}, {"\n", "\\n"}, {"\r", "\\r"}, {"\t", "\\t"},
    };
    for (const auto& [plain, escaped] : SHORT) {
        if (qm::eq(c, plain)) forms.append(qm::late("re", "escape")(escaped));
    }
    long code = qm::builtin("ord")(c).cast<long>();
    std::string units;
    if (code < 0x10000) {
        units = "\\\\u" + hex_digits(code, 4);
    } else {
        code -= 0x10000;
        units = "\\\\u" + hex_digits(0xD800 + (code >> 10), 4) + "\\\\u" + hex_digits(0xDC00 + (code & 0x3FF), 4);
    }
    forms.append(py::str(units));
}

// The patterns of every form of the one character `c`: itself, the HTML
// character references that decode to it (named, decimal, hexadecimal), its
// JSON escapes, its repr escape, and its percent- and form-encodings.
inline py::list character_forms(py::handle c, py::handle named) {
    py::object escape = qm::late("re", "escape");
    py::list forms;
    forms.append(escape(c));
    if (named.contains(c)) {
        for (py::handle name : named[c]) forms.append(escape(py::str("&") + py::str(name)));
    }
    for (py::handle n : reference_numbers(c)) {
        long number = n.cast<long>();
        forms.append(py::str("&\\#0*{};?").format(number));
        forms.append(py::str("&\\#[xX]0*" + hex_digits(number, 1) + ";?"));
    }
    // Every number beyond the code points, and every surrogate, reads as
    // U+FFFD: for that character, any numeric reference.
    if (qm::eq(c, "\ufffd")) forms.append("&\\#(?:[0-9]+|[xX][0-9a-fA-F]+);?");
    json_forms(c, forms);
    py::str shown = py::repr(c);
    py::object inner = shown[py::slice(1, -1, 1)];
    if (!qm::eq(inner, c)) forms.append(escape(inner));
    if (qm::eq(c, "'")) forms.append(escape("\\'"));
    for (const char* errors : {"surrogateescape", "surrogatepass"}) {
        py::bytes encoded;
        try {
            encoded = c.attr("encode")("utf-8", errors);
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_UnicodeError)) throw;
            continue;
        }
        std::string pattern;
        for (unsigned char byte : std::string(encoded)) pattern += "%" + hex_digits(byte, 2);
        forms.append(py::str(pattern));
    }
    if (qm::eq(c, " ")) forms.append("\\+");
    py::list unique;
    for (py::handle form : forms) {
        if (!unique.contains(form)) unique.append(form);
    }
    // Longer forms first: "&amp;" is hidden whole, not as "&amp" and ";".
    return qm::builtin("sorted")(unique, "key"_a = qm::builtin("len"), "reverse"_a = true);
}

// The HTML5 entity names (with and without their ";") of each character of
// `token` that has one.
inline py::dict named_references(py::handle token) {
    py::dict named;
    py::object wanted = qm::builtin("set")(token);
    for (auto item : qm::late("html.entities", "html5").attr("items")()) {
        py::object value = item.cast<py::tuple>()[1];
        if (!qm::contains(wanted, value)) continue;
        if (!named.contains(value)) named[value] = py::list();
        named[value].cast<py::list>().append(item.cast<py::tuple>()[0]);
    }
    return named;
}

}  // namespace detail

// `text` with `token` replaced by HIDDEN wherever it appears in any form a
// request, a reply body or an error message may carry it: each of its
// characters as itself, as an HTML character reference that html.unescape
// reads as it (named, decimal or hexadecimal, any case of the digits, any
// leading zeros), as a JSON escape that json.loads decodes to it, as its
// repr escape, or percent- or form-encoded, in any mix.  An empty token
// hides nothing.
inline py::str redact(py::handle text, py::handle token) {
    py::str out = py::str(text);
    py::str secret = py::str(token);
    if (!qm::truthy(secret)) return out;
    py::dict named = detail::named_references(secret);
    std::string pattern;
    for (py::handle c : secret) {
        pattern += "(?:" + qm::str(py::str("|").attr("join")(detail::character_forms(c, named))) + ")";
    }
    return qm::late("re", "sub")(py::str(pattern), HIDDEN, out);
}

}  // namespace quillmere::cloud
