// vantorel.utilities: base64 and ISO-8601 helpers shared by the core.
#include "native/fastpath.hpp"
#include "native/function.hpp"
#include "native/loader.hpp"

namespace {

using namespace native;

// Sets up four small helpers, two for base64 text and two for ISO times. The base64 pair hands its
// argument straight to the `fast` routines, while the time pair captures the `datetime` and
// `timezone` objects fetched here, so replacing those module attributes later does not change what
// the helpers use.
void body(py::module_ &m) {
    py::object base64 = import("base64");
    py::object datetime = import_from("datetime", "datetime");
    py::object timezone = import_from("datetime", "timezone");
    m.attr("base64") = base64;
    m.attr("datetime") = datetime;
    m.attr("timezone") = timezone;

    py::object bytes = import_from("builtins", "bytes"), str = import_from("builtins", "str");
    // base64.b64encode(b).decode("utf-8") and base64.b64decode(s.encode("utf-8")), with
    // pybase64 doing the work on large regular input (native/fastpath.hpp).
    def(m, "b64e", {{"b", {}, bytes}}, [](Args &a) { return fast::b64encode_text(a[0]); }, {}, str);
    def(m, "b64d", {{"s", {}, str}}, [](Args &a) { return fast::b64decode_text(a[0]); }, {}, bytes);
    // The result carries its offset, as in "2024-05-01T12:00:00.250000+00:00".
    def(m, "utc_now_iso", {},
        [datetime, timezone](Args &) { return datetime.attr("now")(timezone.attr("utc")).attr("isoformat")(); }, {},
        str);
    // Text without an offset gives a naive datetime; malformed text raises ValueError.
    def(m, "parse_iso", {{"s", {}, str}}, [datetime](Args &a) { return datetime.attr("fromisoformat")(a[0]); }, {},
        datetime);
}

}  // namespace

NATIVE_MODULE(vantorel_utilities_module, "vantorel.utilities", nullptr, body);
