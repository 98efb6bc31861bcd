// The older driver's attach worker and the attach manager's workers, against a scripted
// box on loopback and a scripted driver: what each failure leaves behind, a whole
// attachment with its unplug and close, the retry after a dropped connection, giving
// up after the 21st failure, and stopping while attached or while connecting.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <thread>

#include "attach/vhci.h"
#include "devio/wire/frame.h"
#include "tests/support/scoped_seams.h"
#include "tests/support/scripted_box.h"
#include "tests/support/scripted_vbus_driver.h"
#include "tests/support/socket_helpers.h"
#include "tests/support/urb_messages.h"
#include "usbip/usbip_forward.h"
#include "usbip/usbip_network.h"
#include "usbip/usbip_windows.h"

using namespace forward_test;
using Clock = std::chrono::steady_clock;
using usbip_test::StderrCapture;

namespace {

long long ms_since(Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// Clears the field and copies at most size - 1 bytes, so the text ends in a zero byte: an 8-byte
// field given ten characters keeps the first seven. The size must be at least 1.
void copy_field(char* field, std::size_t size, const std::string& text) {
    std::memset(field, 0, size);
    std::memcpy(field, text.data(), std::min(text.size(), size - 1));
}

// Bytes the box reads from an imported connection, within timeout_ms.
bool box_reads(int fd, std::size_t n, int timeout_ms) {
    std::vector<std::uint8_t> buffer(n);
    std::size_t have = 0;
    auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    while (have < n && Clock::now() < deadline) {
        // Receiving in slices of 20 ms lets the loop look at the deadline again. A slice that
        // times out returns -1 and adds nothing.
        timeval tv{0, 20000};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        long got = recv(fd, buffer.data() + have, n - have, 0);
        // The peer has closed, so the missing bytes can no longer come and waiting for the
        // deadline would be pointless.
        if (got == 0) return false;
        if (got > 0) have += static_cast<std::size_t>(got);
    }
    return have == n;
}

// Calls the attach worker directly on a slot of its own, without the manager. A test that must act
// while the worker runs uses attach_in_background() and joins the thread before it reads result_.
class AttachWorker : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(driver_.running());
        box_.set_devices({BoxDevice{"1-1"}});
        slot_ = std::make_unique<AttachSlot>();
        book("1-1");
    }
    void TearDown() override {
        // A failed ASSERT can leave a test before its own join, and destroying a joinable
        // std::thread would end the whole program.
        if (attaching_.joinable()) attaching_.join();
        usbip_log_errors = false;
    }

    // Fills the slot as a new request. It resets failure_count, so a test that wants another
    // starting count must set it after this call.
    void book(const std::string& busid) {
        copy_field(slot_->host, sizeof slot_->host, "127.0.0.1");
        copy_field(slot_->service, sizeof slot_->service, box_.port_text());
        copy_field(slot_->busid, sizeof slot_->busid, busid);
        slot_->failure_count = 0;
        slot_->active = 1;
    }

    // The slot is left as a failed attempt leaves it, with the step it failed at.
    void expect_failed_attempt_left_nothing_open(platform::ErrorStep step, int error = 0) {
        // Requires a slot that started at zero failures, so a test that makes several attempts has
        // to reset the count between them.
        EXPECT_EQ(slot_->failure_count.load(), 1u);
        platform::Error why;
        {
            // Copied under the slot's lock, so that the checks below run without holding it.
            platform::MutexGuard guard(slot_->lock);
            why = slot_->last_failure;
        }
        EXPECT_EQ(why.step, step);
        EXPECT_EQ(why.code, error);
        EXPECT_EQ(why.driver, platform::ErrorDriver::Older);
        EXPECT_EQ(why.host, "127.0.0.1");
        EXPECT_EQ(slot_->port.load(), -1);
        EXPECT_EQ(slot_->socket, -1);
        EXPECT_TRUE(driver_.plugins().empty());
        // The driver's side may notice the close slightly after the worker has returned, so the
        // count is polled instead of read once.
        EXPECT_TRUE(eventually([this] { return driver_.handles_open() == 0; }, 2000));
    }

    void attach_in_background() {
        attaching_ = std::thread([this] { result_ = attach_device_thd_ext(*slot_); });
    }

    ScriptedVbusDriver driver_;
    ScriptedBox box_;
    std::unique_ptr<AttachSlot> slot_;
    std::thread attaching_;
    // Starts at a value that differs from the 0 and 1 the tests expect from the worker, so a
    // result that was not set cannot pass for one.
    std::atomic<int> result_{-5};
};

// No list request shows that the worker returns before it contacts the box, and the attempt does
// not count as a failure.
TEST_F(AttachWorker, InactiveSlotIsLeftAlone) {
    slot_->active = 0;
    EXPECT_EQ(attach_device_thd_ext(*slot_), 0);
    EXPECT_EQ(slot_->failure_count.load(), 0u);
    EXPECT_EQ(box_.devlist_requests(), 0);
}

// The return value is 0 here just as it is for an inactive slot, so the failure is proved by the
// counters and last_failure: the list was fetched once, and neither an import nor a driver request
// followed.
TEST_F(AttachWorker, BusIdNotListedFailsWithoutImport) {
    usbip_log_errors = true;
    StderrCapture capture;
    book("2-2");
    EXPECT_EQ(attach_device_thd_ext(*slot_), 0);
    EXPECT_NE(capture.text().find("cannot find device\n"), std::string::npos);
    EXPECT_EQ(box_.devlist_requests(), 1);
    EXPECT_EQ(box_.import_requests(), 0);
    EXPECT_EQ(driver_.status_requests(), 0);
    expect_failed_attempt_left_nothing_open(platform::ErrorStep::NotListed);
}

TEST_F(AttachWorker, DeviceListedWithoutInterfacesCountsAsNotFound) {
    BoxDevice bare{"1-1"};
    bare.interfaces = 0;
    box_.set_devices({bare});
    EXPECT_EQ(attach_device_thd_ext(*slot_), 0);
    EXPECT_EQ(box_.import_requests(), 0);
    expect_failed_attempt_left_nothing_open(platform::ErrorStep::NotListed);
}

TEST_F(AttachWorker, UnreachableBoxFails) {
    // Replaces the port that SetUp() booked. The step is expected to be Connect with code 0, the
    // helper's default.
    copy_field(slot_->service, sizeof slot_->service, std::to_string(usbip_test::refused_port()));
    EXPECT_EQ(attach_device_thd_ext(*slot_), 0);
    expect_failed_attempt_left_nothing_open(platform::ErrorStep::Connect);
}

class ImportRefusal : public AttachWorker, public ::testing::WithParamInterface<ImportAnswer> {};

TEST_P(ImportRefusal, NothingIsOpenedAtTheDriver) {
    usbip_log_errors = true;
    StderrCapture capture;
    box_.set_import_answer(GetParam());
    EXPECT_EQ(attach_device_thd_ext(*slot_), 0);
    EXPECT_NE(capture.text().find("query\n"), std::string::npos);
    EXPECT_EQ(box_.import_requests(), 1);
    EXPECT_EQ(box_.last_import_busid(), "1-1");
    // Without a status request the driver was not asked for a port, which shows that the import is
    // settled before the driver is involved.
    EXPECT_EQ(driver_.status_requests(), 0);
    // Each answer leaves its own step and code: a refusal gives ENODEV, a wrong bus id no code,
    // and a closed connection, handled by the default branch, ECONNRESET.
    switch (GetParam()) {
        case ImportAnswer::Refuse:
            expect_failed_attempt_left_nothing_open(platform::ErrorStep::ImportRefused, ENODEV);
            break;
        case ImportAnswer::OtherBusid:
            expect_failed_attempt_left_nothing_open(platform::ErrorStep::ImportOtherBusid);
            break;
        default:
            expect_failed_attempt_left_nothing_open(platform::ErrorStep::ImportClosed, ECONNRESET);
            break;
    }
}

INSTANTIATE_TEST_SUITE_P(Answers, ImportRefusal,
                         ::testing::Values(ImportAnswer::Refuse, ImportAnswer::OtherBusid,
                                           ImportAnswer::CloseAtOnce));

TEST_F(AttachWorker, AllPortsBusyClosesTheHandleAgain) {
    driver_.fill_ports(true);
    EXPECT_EQ(attach_device_thd_ext(*slot_), 0);
    // Proves that the attempt got as far as the driver, so the zero handle count checked next
    // means a handle was closed again and not that none was opened.
    EXPECT_EQ(driver_.status_requests(), 1);
    expect_failed_attempt_left_nothing_open(platform::ErrorStep::DriverPorts, ENOSPC);
}

TEST_F(AttachWorker, OnlyTheFirstAttemptAfterTheUsersAttachMayAskForAPassword) {
    // Every port busy: the attempt fails right after the driver was greeted.
    driver_.fill_ports(true);
    struct Case {
        const char* what;
        bool program_allows;
        std::uint32_t failures_before;
        bool asks;
    };
    const Case cases[] = {
        {"the user's attach", true, 0, true},
        {"a retry after a failure", true, 1, false},
        {"a program that never lets an agent ask", false, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The setting is not part of the slot or the fixture, so it is put back to false after the
        // loop to keep it from reaching later tests.
        devio::set_interaction_allowed(c.program_allows);
        book("1-1");
        // Must follow book(), which sets the count to 0. This count is what separates the user's
        // own attach from a retry.
        slot_->failure_count = c.failures_before;
        EXPECT_EQ(attach_device_thd_ext(*slot_), 0);
        const std::vector<bool> greetings = driver_.greetings();
        ASSERT_FALSE(greetings.empty());
        // Greetings pile up over the cases, so the last one belongs to the attempt just made.
        EXPECT_EQ(greetings.back(), c.asks);
        EXPECT_EQ(slot_->failure_count.load(), c.failures_before + 1);
    }
    devio::set_interaction_allowed(false);
}

// The port status succeeds here and only the plug-in is refused, so the step is DriverPlugin and
// the code is the driver's own EINVAL. The scripted driver keeps no record of refused plug-ins,
// which is why plugins() is still empty.
TEST_F(AttachWorker, RefusedPluginKeepsTheDriversErrorAndClosesTheHandle) {
    driver_.refuse_plugins(EINVAL);
    EXPECT_EQ(attach_device_thd_ext(*slot_), 0);
    expect_failed_attempt_left_nothing_open(platform::ErrorStep::DriverPlugin, EINVAL);
}

// The worker's handle lets an agent ask for a password exactly when the program allows
// it (the window; the command line at a terminal), and a refusal for want of a polkit
// action reaches the user naming the action.
TEST_F(AttachWorker, HandleCarriesTheInteractionFlagAndARefusalNamesTheAction) {
    struct Case {
        bool interaction;
        std::uint32_t refused_action;  // 0: the driver serves the request
    };
    // The refusals first: they expect nothing plugged in yet.
    for (const Case c : {Case{true, devio::frame::kActionAttach},
                         Case{false, devio::frame::kActionAttach}, Case{true, 0}, Case{false, 0}}) {
        SCOPED_TRACE(std::string(c.interaction ? "interaction" : "no interaction") +
                     (c.refused_action != 0 ? ", refused" : ""));
        devio::set_interaction_allowed(c.interaction);
        driver_.refuse_status_for(c.refused_action);
        // Flags from earlier passes stay in the list, so each pass compares with the length it
        // found at its start.
        const std::size_t greeted = driver_.hello_flags().size();
        if (c.refused_action != 0) {
            EXPECT_EQ(attach_device_thd_ext(*slot_), 0);
            expect_failed_attempt_left_nothing_open(platform::ErrorStep::DriverPorts, EACCES);
            // The helper above takes this same lock, so it is taken here only after that call has
            // returned.
            platform::MutexGuard guard(slot_->lock);
            const std::string said = platform::error_sentence(slot_->last_failure);
            // Searching backwards from position 0 can match only at the start, so this checks that
            // the sentence begins with the text and lets more follow it.
            EXPECT_EQ(said.rfind("not authorised to attach devices (org.talverinoksum.attach)", 0),
                      0u)
                << said;
            EXPECT_STREQ(platform::error_token(slot_->last_failure), "not-authorised");
            // The import had succeeded before the driver refused, so the box has a connection for
            // this pass too. Taking it here keeps it from being mistaken for the next pass's
            // connection.
            const int imported = box_.take_imported(1000);  // the box's end of it
            if (imported >= 0) close(imported);
        } else {
            attach_in_background();
            const int conn = box_.take_imported(5000);
            // The connection is closed only after the port is set; dropped earlier, the attempt
            // could end before the device was plugged in.
            EXPECT_TRUE(eventually([this] { return slot_->port.load() > 0; }, 3000));
            if (conn >= 0) close(conn);  // the box drops it: the attachment ends
            attaching_.join();
            EXPECT_EQ(result_.load(), 1);
        }
        const auto flags = driver_.hello_flags();
        ASSERT_EQ(flags.size(), greeted + 1) << "one handle for the attach";
        EXPECT_EQ((flags.back() & devio::frame::kHelloAllowInteraction) != 0, c.interaction);
        // Back to a fresh user attach: with a failure still counted the next handle would not
        // allow interaction, and the helper's expectation of exactly one failure would not hold.
        slot_->failure_count = 0;
        slot_->active = 1;
    }
    devio::set_interaction_allowed(false);
    driver_.refuse_status_for(0);
}

TEST_F(AttachWorker, AttachmentCarriesTrafficThenUnplugsAndClosesWhenTheBoxDrops) {
    BoxDevice device{"1-1"};
    device.interfaces = 2;
    box_.set_devices({device});
    attach_in_background();
    int conn = box_.take_imported(5000);
    ASSERT_GE(conn, 0);
    ASSERT_TRUE(eventually([this] { return slot_->port.load() == 1; }, 3000));
    std::vector<PluginRecord> plugins = driver_.plugins();
    ASSERT_EQ(plugins.size(), 1u);
    EXPECT_EQ(plugins[0].port, 1);
    EXPECT_EQ(plugins[0].devid, 0x00010003u);
    EXPECT_EQ(plugins[0].vendor, 0x1234);
    EXPECT_EQ(plugins[0].interfaces, 2);
    EXPECT_EQ(slot_->imported.idProduct, 0x5678);
    std::uint8_t word[4];
    std::memcpy(word, &slot_->first_interface_codes, sizeof word);
    EXPECT_EQ(word[0], 3);
    EXPECT_EQ(word[2], 2);

    // An IN request carries no data of its own, so the box receives only the 48-byte header,
    // although 8 bytes are asked for.
    driver_.push_request(urb_request(1, kIn, 8, 0, 0, 0));
    ASSERT_TRUE(box_reads(conn, 48, 2000));
    // Uses the request's seqnum 1 and brings 8 data bytes, so the driver should be handed 48 + 8 =
    // 56 bytes.
    std::vector<std::uint8_t> reply = urb_reply(3, 1, 8, 0, 8, 0);
    ASSERT_TRUE(usbip_test::send_all(conn, reply.data(), reply.size()));
    auto written = driver_.next_reply(2000);
    ASSERT_TRUE(written.has_value());
    EXPECT_EQ(written->size(), 56u);

    // Closing the box's end is what ends the attachment. The worker then returns 1, and the single
    // unplug recorded below is its own.
    close(conn);
    attaching_.join();
    EXPECT_EQ(result_.load(), 1);
    EXPECT_EQ(driver_.unplugs(), std::vector<int>{1});
    EXPECT_TRUE(eventually([this] { return driver_.handles_open() == 0; }, 2000));
    EXPECT_EQ(slot_->port.load(), -1);
    EXPECT_EQ(slot_->socket, -1);
    EXPECT_EQ(slot_->failure_count.load(), 0u) << "an ended attachment is not a failure";
}

TEST_F(AttachWorker, DetachDuringForwardingUnplugsOnce) {
    attach_in_background();
    int conn = box_.take_imported(5000);
    ASSERT_GE(conn, 0);
    ASSERT_TRUE(eventually([this] { return slot_->port.load() == 1; }, 3000));
    {
        platform::MutexGuard guard(slot_->lock);
        // Called with the slot's lock held, while the worker is still forwarding. The worker must
        // then notice that the port is already unplugged: the scripted driver records repeated
        // unplugs, so a second one would make the list {1, 1}.
        unplug_slot_port(*slot_);
    }
    slot_->active = 0;
    attaching_.join();
    EXPECT_EQ(result_.load(), 1);
    EXPECT_EQ(driver_.unplugs(), std::vector<int>{1});
    EXPECT_TRUE(eventually([this] { return driver_.handles_open() == 0; }, 2000));
    close(conn);
}

TEST_F(AttachWorker, TwentyFirstFailureFreesTheSlot) {
    // The event is created before the worker starts and released only after the join, so it exists
    // for as long as the worker runs.
    attach_event = std::make_unique<devio::Event>(devio::Event::Reset::Manual, true);
    // This bus id is not in the box's list, so every attempt fails right after one list request
    // and the request count equals the number of attempts.
    book("2-2");
    std::thread worker([this] { attach_slot_thread(*slot_); });
    // The result is kept and asserted only after the join. An ASSERT here would leave the function
    // with the thread still joinable, which ends the program.
    bool gave_up = eventually([this] { return slot_->active.load() == 0; }, 20000);
    slot_->stop = 1;
    worker.join();
    attach_event.reset();
    ASSERT_TRUE(gave_up);
    EXPECT_EQ(box_.devlist_requests(), 21) << "the 20th failure keeps the slot, the 21st frees it";
    // Freeing the slot also clears its count, so the 21 failures do not carry over to the next
    // device booked in it.
    EXPECT_EQ(slot_->failure_count.load(), 0u);
    EXPECT_EQ(slot_->stop.load(), 0) << "the worker acknowledges its stop";
}

// ---- the manager's workers ------------------------------------------------------------
class AttachManager : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(driver_.running());
        box_.set_devices({BoxDevice{"1-1"}});
        attach_manager_start();
        started_ = true;
    }
    void TearDown() override {
        // Runs only if the manager was started and stop_ms() has not stopped it already.
        if (started_) attach_manager_stop();
    }

    // Constructed before SetUp() and destroyed after TearDown(), so the choice holds for as long
    // as the manager runs.
    talv_test::ScopedDriverChoice older_driver_{0};
    // Times the stop and clears started_, so that TearDown() does not stop the manager a second
    // time.
    long long stop_ms() {
        Clock::time_point start = Clock::now();
        attach_manager_stop();
        started_ = false;
        return ms_since(start);
    }

    ScriptedVbusDriver driver_;
    ScriptedBox box_;
    bool started_ = false;
};

TEST_F(AttachManager, DroppedConnectionIsAttachedAfreshAfterThreeSeconds) {
    ASSERT_EQ(attach_port("127.0.0.1", box_.port_text(), "1-1"), 0);
    int first = box_.take_imported(5000);
    ASSERT_GE(first, 0);
    ASSERT_TRUE(eventually([this] { return driver_.plugins().size() == 1; }, 3000));
    close(first);
    ASSERT_TRUE(eventually([this] { return driver_.unplugs().size() == 1; }, 3000));
    // Taken once the unplug has been seen, which is a little after the real drop. The measured
    // wait can therefore fall short of three seconds, and the limit of 2500 ms allows for that.
    Clock::time_point dropped = Clock::now();
    int second = box_.take_imported(6000);
    ASSERT_GE(second, 0);
    EXPECT_GE(ms_since(dropped), 2500) << "the worker waits before it attaches again";
    EXPECT_EQ(box_.devlist_requests(), 2) << "a fresh attach starts from the device list";
    ASSERT_TRUE(eventually([this] { return driver_.plugins().size() == 2; }, 3000));

    // Closing the program while attached: unplugged by the stop, and only by the stop.
    EXPECT_LT(stop_ms(), 1000);
    // Both attachments use port 1, because the unplug after the drop freed it before the second
    // plug-in.
    EXPECT_EQ(driver_.unplugs(), (std::vector<int>{1, 1}));
    EXPECT_TRUE(eventually([this] { return driver_.handles_open() == 0; }, 2000));
    close(second);
}

TEST_F(AttachManager, StopWhileConnectingToAnUnreachableBoxIsQuick) {
    // A listener whose queue is full never completes another handshake.
    int listener = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(listen(listener, 0), 0);
    getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
    std::vector<int> fillers;
    // These connections take up the listener's queue. The sockets are non-blocking, so connect()
    // returns at once even for one that cannot complete, and the pause after the loop gives the
    // handshakes time to settle.
    for (int i = 0; i < 3; ++i) {
        int s = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        fillers.push_back(s);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ASSERT_EQ(attach_port("127.0.0.1", std::to_string(ntohs(addr.sin_port)), "1-1"), 0);
    // Gives a worker time to pick up the slot and enter its connect. The slot being active with no
    // failure then shows that the stop below has to interrupt a connect still in progress.
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    ASSERT_EQ(attach_slots[0].active.load(), 1u);
    ASSERT_EQ(attach_slots[0].failure_count.load(), 0u) << "the first connect is still waiting";
    EXPECT_LT(stop_ms(), 1000);
    for (int s : fillers) close(s);
    close(listener);
}

// A box that stalls while the device is attached, in each of the places where the
// forwarding loop waits on it: the program still closes in time.
enum class Stall { MidHeader, MidPayload, NotReading };

class StalledBox : public AttachManager, public ::testing::WithParamInterface<Stall> {};

TEST_P(StalledBox, StopReturnsWithinThreeSeconds) {
    ASSERT_EQ(attach_port("127.0.0.1", box_.port_text(), "1-1"), 0);
    int conn = box_.take_imported(5000);
    ASSERT_GE(conn, 0);
    ASSERT_TRUE(eventually([] { return attach_slots[0].port.load() == 1; }, 3000));
    switch (GetParam()) {
        case Stall::MidHeader: {
            std::vector<std::uint8_t> reply = urb_reply(3, 1, 0, 0, 0, 0);
            // Only 20 of the header's 48 bytes are sent, so the loop is left waiting for the other
            // 28.
            ASSERT_TRUE(usbip_test::send_all(conn, reply.data(), 20));
            break;
        }
        case Stall::MidPayload: {
            // The reply announces 18 bytes of data and brings 4.
            driver_.push_request(urb_request(1, kIn, 18, 0, 0, 0));
            // The request is read first, so the reply answers one that the forwarding loop has
            // already sent.
            ASSERT_TRUE(box_reads(conn, 48, 2000));
            std::vector<std::uint8_t> reply = urb_reply(3, 1, 18, 0, 18, 0);
            // Of the 18 announced bytes 14 stay missing, so the loop has a complete header and
            // waits inside the payload.
            ASSERT_TRUE(usbip_test::send_all(conn, reply.data(), 48 + 4));
            break;
        }
        case Stall::NotReading: {
            const int small = 4096;
            setsockopt(conn, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
            // Sixteen requests of 900000 data bytes come to about 14.4 MB that the box does not
            // read. With its receive buffer kept small, the socket buffers fill up and the loop
            // gets stuck sending.
            for (std::uint32_t i = 0; i < 16; ++i) {
                driver_.push_request(urb_request(10 + i, kOut, 900000, 0, 900000, 0));
            }
            break;
        }
    }
    // Time for the loop to reach its wait on the box.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_LT(stop_ms(), 3000);
    // The stop must still unplug the device, and do so once, although the connection was stuck in
    // the middle of a message.
    EXPECT_EQ(driver_.unplugs(), std::vector<int>{1});
    EXPECT_TRUE(eventually([this] { return driver_.handles_open() == 0; }, 2000));
    close(conn);
}

INSTANTIATE_TEST_SUITE_P(Places, StalledBox,
                         ::testing::Values(Stall::MidHeader, Stall::MidPayload, Stall::NotReading));

// When the folder is /proc/self/fd, the iterator's own descriptor is counted too. That happens in
// every call, so two counts can still be compared.
int entries_in(const char* folder) {
    int n = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(folder)) ++n;
    return n;
}

TEST_F(AttachManager, EightAttachmentsDropAndComeBackWithoutLeaks) {
    std::vector<BoxDevice> devices;
    for (int i = 1; i <= 8; ++i) devices.push_back(BoxDevice{"1-" + std::to_string(i)});
    box_.set_devices(devices);
    // Taken with the manager already running, so its own threads and descriptors are included.
    // After the stop the counts may be lower, which is why they are compared with <=.
    const int fds_before = entries_in("/proc/self/fd");
    const int threads_before = entries_in("/proc/self/task");
    for (int i = 1; i <= 8; ++i) {
        ASSERT_EQ(attach_port("127.0.0.1", box_.port_text(), "1-" + std::to_string(i)), 0);
    }
    for (std::size_t round = 1; round <= 2; ++round) {
        std::vector<int> conns;
        for (int i = 0; i < 8; ++i) {
            // The longer limit covers the second round, where the workers wait about three seconds
            // before they attach again.
            int conn = box_.take_imported(8000);
            ASSERT_GE(conn, 0) << "round " << round << " attachment " << i;
            conns.push_back(conn);
        }
        // The driver's records are not cleared between rounds, so the totals are 8 after the first
        // and 16 after the second.
        ASSERT_TRUE(eventually([&] { return driver_.plugins().size() == 8 * round; }, 3000));
        // OUT requests left unanswered when the connections drop.
        for (std::uint32_t i = 0; i < 8; ++i) {
            // Seqnums run from 1000 to 1007 and then from 2000 to 2007, so the rounds do not
            // overlap. Which attachment carries a request depends on whose read has waited
            // longest.
            driver_.push_request(urb_request(1000 * round + i, kOut, 4, 0, 4, 0));
        }
        // Waiting for all eight entries makes sure that the requests are really outstanding when
        // the connections are closed.
        ASSERT_TRUE(eventually([] { return out_queue.used() == 8; }, 3000));
        for (int conn : conns) close(conn);
        ASSERT_TRUE(eventually([&] { return driver_.unplugs().size() == 8 * round; }, 3000));
        // Each ended attachment must take its unanswered requests out of the shared queue, or they
        // would add up from round to round.
        EXPECT_EQ(out_queue.used(), 0u);
    }
    EXPECT_LT(stop_ms(), 1000);
    EXPECT_EQ(out_queue.used(), 0u);
    // Polled, because descriptors and threads may take a moment to disappear after the stop has
    // returned.
    EXPECT_TRUE(eventually([&] { return entries_in("/proc/self/fd") <= fds_before; }, 3000))
        << "descriptors left open";
    EXPECT_TRUE(eventually([&] { return entries_in("/proc/self/task") <= threads_before; }, 3000))
        << "threads left running";
}

// No device was booked, so this covers the stop of idle workers, which must neither delay it nor
// send an unplug.
TEST_F(AttachManager, StopWithNoSlotInUseIsQuick) {
    EXPECT_LT(stop_ms(), 1000);
    EXPECT_TRUE(driver_.unplugs().empty());
}

}  // namespace
