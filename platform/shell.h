// Starting other programs.
#pragma once

#include <string>
#include <vector>

namespace platform::shell {

enum class Verb {
    Open,   // run as this user
    RunAs,  // run with administrator rights: directly when this process is root, else
            // through the desktop's elevation prompt (pkexec), which starts the program in
            // root's home folder rather than in `working_dir`
};

// Starts `program` with `args` (argv[1..]; never through a shell, so no text is ever
// interpreted) in `working_dir`, and returns without waiting for it. The child is
// detached: it is never left as a zombie and outlives this process. Returns 0 when the
// program was started, -1 with errno set when it could not be (missing program,
// missing folder, no elevation helper).
int execute(Verb verb, const std::string& program, const std::vector<std::string>& args,
            const std::string& working_dir);

// Test seam: when set, execute() calls it instead of starting anything and returns its
// result. Null restores the real behaviour.
using ExecuteHook = int (*)(Verb verb, const std::string& program,
                            const std::vector<std::string>& args, const std::string& working_dir);
void set_execute_hook(ExecuteHook hook);

}  // namespace platform::shell
