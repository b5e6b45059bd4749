#include "quillmere/runtime/pool_parent.hpp"

#include "quillmere/runtime/toolkit.hpp"

#include <cerrno>
#include <cstdlib>
#include <string>

#include <signal.h>
#include <unistd.h>
#ifdef __linux__
#include <sys/prctl.h>
#endif

namespace qm {

void end_with_pool_parent() {
    // multiprocessing starts a spawned child as
    // "python -c 'from multiprocessing.spawn import spawn_main; ...' --multiprocessing-fork".
    py::object argv = py::module_::import("sys").attr("orig_argv");
    if (!argv.contains("--multiprocessing-fork")) return;
    py::object environ = py::module_::import("os").attr("environ");
    py::object value = environ.attr("pop")(POOL_PARENT_VARIABLE, py::none());
    if (!py::isinstance<py::str>(value)) return;
    std::string text = value.cast<std::string>();
    char* end = nullptr;
    errno = 0;
    long parent = std::strtol(text.c_str(), &end, 10);
    if (errno != 0 || end == text.c_str() || *end != '\0' || parent <= 1) return;
#ifdef __linux__
    // The signal comes when the thread that started this process ends: the
    // pool starts its workers from the thread that maps over it.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
#endif
    // A parent that ended before the line above leaves this process to
    // another one, and no signal comes.
    if (static_cast<long>(getppid()) != parent) _exit(1);
}

}  // namespace qm
