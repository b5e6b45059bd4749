// Keeping the service token out of texts that reach a log or a terminal.
#pragma once

#include "quillmere/runtime/toolkit.hpp"

namespace quillmere::cloud {

namespace py = pybind11;
using namespace pybind11::literals;

// The text the service token is written as in place of the token: in error
// messages, in reply bodies quoted in them.
inline constexpr const char* HIDDEN = "***";

// `text` with the token replaced by HIDDEN in every form a request carries
// it: as given, percent-encoded (a query value or one path segment) and
// form-encoded.  Longer forms go first, so no part of one survives another's
// replacement.  An empty token hides nothing.
inline py::str redact(py::handle text, py::handle token) {
    py::str out = py::str(text);
    py::str secret = py::str(token);
    if (!qm::truthy(secret)) return out;
    py::object parse = py::module_::import("urllib.parse");
    py::list forms;
    for (py::object form : {py::object(secret), parse.attr("quote")(secret, "safe"_a = ""),
                            parse.attr("quote")(secret), parse.attr("quote_plus")(secret)}) {
        if (!qm::contains(forms, form)) forms.append(form);
    }
    py::object longest_first = qm::builtin("sorted")(forms, "key"_a = qm::builtin("len"), "reverse"_a = true);
    for (py::handle form : longest_first) out = out.attr("replace")(form, HIDDEN);
    return out;
}

}  // namespace quillmere::cloud
