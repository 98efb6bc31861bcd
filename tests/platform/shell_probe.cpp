// Started by the shell tests: records its pid, working folder, whether descriptor 200
// is open, and its arguments in the file
// $TALV_PROBE_RECORD (written whole, then renamed into place), then, when
// $TALV_PROBE_RELEASE is set, stays alive until that file exists (at most 10 s).
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

int main(int argc, char** argv) {
    const char* record = std::getenv("TALV_PROBE_RECORD");
    if (!record) return 2;
    const bool fd200_open = ::fcntl(200, F_GETFD) != -1;
    const std::string tmp = std::string(record) + ".tmp";
    {
        std::ofstream out(tmp, std::ios::binary);
        out << ::getpid() << '\n'
            << std::filesystem::current_path().string() << '\n'
            << fd200_open << '\n';
        for (int i = 0; i < argc; ++i) out << argv[i] << '\0';
    }
    std::rename(tmp.c_str(), record);
    if (const char* release = std::getenv("TALV_PROBE_RELEASE")) {
        for (int i = 0; i < 1000 && !std::filesystem::exists(release); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    return 0;
}
