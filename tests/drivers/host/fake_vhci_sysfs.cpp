/*
 * Keeps the ports in memory and rewrites the status files from them after each change, so a test
 * or the attach thread alters a port and the code under test sees it by reading a file. Lines
 * written to attach flow the other way: take_attach() parses one, marks the port used, publishes,
 * empties the file and keeps the line for taken(). The mutex covers the ports and the taken lines.
 * run_kernel() polls on a thread that the destructor stops and joins.
 */
#include "tests/drivers/host/fake_vhci_sysfs.h"

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "drivers/host/kernel_host.h"

namespace talv_test {

FakeVhciSysfs::FakeVhciSysfs(int controllers, int ports_each)
    : ports_each_(static_cast<std::size_t>(ports_each)) {
    dir_ = drivers::KernelHost::controller_dir(root_.path());
    std::filesystem::create_directories(dir_);
    // Port 12 of two 8-port controllers gives 12 % 8 = 4, which is not below 4, so it is an ss
    // port of the second one.
    for (int i = 0; i < controllers * ports_each; ++i)
        ports_.push_back(Port{i % ports_each >= ports_each / 2});
    write("nports", std::to_string(ports_.size()) + "\n");
    publish();
    write("attach", "");
    write("detach", "");
}

FakeVhciSysfs::~FakeVhciSysfs() {
    // Set before join(), which would otherwise wait for a loop that has no other end.
    stop_ = true;
    if (kernel_.joinable()) kernel_.join();
}

void FakeVhciSysfs::set_states(const std::vector<int>& states) {
    std::lock_guard lock(mutex_);
    // Surplus states are ignored and ports past the end of the list keep theirs; a port set here
    // loses its devid and speed.
    for (std::size_t i = 0; i < states.size() && i < ports_.size(); ++i)
        ports_[i] = Port{ports_[i].super_speed, states[i], states[i] == kVhciUsed ? 99 : 0};
    publish();
}

void FakeVhciSysfs::set_port(int port, int state, long sockfd, std::uint32_t devid) {
    std::lock_guard lock(mutex_);
    Port& p = ports_.at(static_cast<std::size_t>(port));
    p.state = state;
    p.sockfd = sockfd;
    p.devid = devid;
    publish();
}

int FakeVhciSysfs::take_attach() {
    std::lock_guard lock(mutex_);
    std::string text = read("attach");
    std::istringstream line(text);
    int port = -1;
    long fd = 0;
    std::uint32_t devid = 0, speed = 0;
    if (!(line >> port >> fd >> devid >> speed)) return -1;
    Port& p = ports_.at(static_cast<std::size_t>(port));
    p.state = kVhciUsed;
    p.sockfd = fd;
    p.devid = devid;
    p.speed = speed;
    publish();
    write("attach", "");
    // Noted after publish() and under the same lock, so once wait_taken() finds the line the
    // status file already shows the port used.
    taken_.push_back(text);
    return port;
}

void FakeVhciSysfs::run_kernel() {
    // Call this at most once: assigning to a thread that is still joinable ends the program.
    kernel_ = std::thread([this] {
        while (!stop_) {
            take_attach();
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    });
}

std::vector<std::string> FakeVhciSysfs::taken() {
    std::lock_guard lock(mutex_);
    return taken_;
}

bool FakeVhciSysfs::wait_taken(int port) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (std::chrono::steady_clock::now() < deadline) {
        // The space after the number keeps port 1 from matching a line that starts with "10 ".
        for (const std::string& line : taken())
            if (line.rfind(std::to_string(port) + " ", 0) == 0) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

std::string FakeVhciSysfs::read(const std::string& name) const {
    std::ifstream in(dir_ + "/" + name);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

void FakeVhciSysfs::write(const std::string& name, const std::string& text) {
    const std::string tmp = dir_ + "/." + name + ".tmp";
    std::ofstream(tmp, std::ios::trunc) << text;
    std::filesystem::rename(tmp, dir_ + "/" + name);
}

void FakeVhciSysfs::publish() {
    for (std::size_t c = 0; c * ports_each_ < ports_.size(); ++c) {
        std::ostringstream s;
        s << "hub port sta spd dev      sockfd local_busid\n";
        for (std::size_t i = c * ports_each_; i < (c + 1) * ports_each_; ++i) {
            const Port& p = ports_[i];
            char line[128];
            // Port 0 used at speed 3 with devid 65539 and descriptor 7 prints as hs  0000 006 003
            // 00010003 000007 3-1.
            std::snprintf(line, sizeof line, "%s  %04zu %03d %03u %08x %06ld %s\n",
                          p.super_speed ? "ss" : "hs", i, p.state, p.speed, p.devid, p.sockfd,
                          p.state == kVhciUsed ? "3-1" : "0-0");
            s << line;
        }
        write(c == 0 ? "status" : "status." + std::to_string(c), s.str());
    }
}

}  // namespace talv_test
