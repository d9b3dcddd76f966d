// Asynchronous inference: jobs on the device's threads, callbacks, busy requests, waits,
// cancellation and failures. Gates hold a job inside the model so every step is deterministic.
#include <atomic>
#include <functional>
#include <future>
#include <thread>

#include "test_runtime_util.hpp"

using namespace qx;
using namespace qx::test;
using namespace std::chrono_literals;

namespace {

struct Gated {
    std::shared_ptr<Gate> gate = std::make_shared<Gate>();
    Core core;
    CompiledModel compiled;

    explicit Gated(const AnyMap& properties = {}) : compiled(core.compile_model(gated(gate), "CPU", properties)) {}
};

std::string message_of(const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& e) {
        return e.what();
    }
}

}  // namespace

// Each run calls the callback once, on a device thread, before wait returns; inside the
// callback the request reads like an idle one.
TEST(RuntimeAsync, CallbackOncePerRunOnADeviceThread) {
    Core core;
    auto model = mlp();
    auto request = core.compile_model(model, "CPU").create_infer_request();
    std::atomic<int> calls{0};
    std::thread::id callback_thread;
    Tensor seen;
    request.set_callback([&](std::exception_ptr failure) {
        EXPECT_FALSE(failure);
        ++calls;
        callback_thread = std::this_thread::get_id();
        seen = Tensor(element::f32, Shape{2, 3});
        request.get_output_tensor().copy_to(seen);
    });
    for (int run = 1; run <= 3; ++run) {
        const Tensor x = random_f32({2, 4}, static_cast<unsigned>(run));
        request.set_input_tensor(x);
        request.start_async();
        request.wait();
        EXPECT_EQ(calls, run);
        EXPECT_NE(callback_thread, std::this_thread::get_id());
        expect_close(seen, reference(*model, {x})[0]);
    }
    // A synchronous run calls no callback.
    request.infer();
    EXPECT_EQ(calls, 3);
}

TEST(RuntimeAsync, CallsOnABusyRequestThrowAndWaitsReport) {
    Gated g;
    auto request = g.compiled.create_infer_request();
    request.set_input_tensor(random_f32({2}, 1));
    request.start_async();
    ASSERT_TRUE(g.gate->wait_for_waiters(1));

    EXPECT_FALSE(request.wait_for(0ms));
    const std::vector<std::function<void()>> refused = {
        [&] { request.start_async(); },
        [&] { request.infer(); },
        [&] { request.get_output_tensor(); },
        [&] { request.set_input_tensor(random_f32({2}, 2)); },
        [&] { request.set_callback({}); },
        [&] { request.query_state(); },
    };
    for (const auto& call : refused)
        expect_error(call, "Infer Request is busy");

    g.gate->release();
    request.wait();
    EXPECT_TRUE(request.wait_for(0ms));
    expect_close(request.get_output_tensor(), request.get_input_tensor());
}

// A thread's hold keeps every other thread out of the request, the sync run of the thread that
// holds it included; the holder itself sets, runs and reads as usual.
TEST(RuntimeAsync, AHoldRefusesOtherThreadsUntilItGoes) {
    Core core;
    auto model = mlp();
    auto request = core.compile_model(model, "CPU").create_infer_request();
    const Tensor x = random_f32({2, 4}, 3);
    auto from_another_thread = [&](const std::function<void()>& call) {
        std::async(std::launch::async, [&] { expect_error(call, "Infer Request is busy"); }).get();
    };
    {
        const RequestHold held = request.hold();
        {
            const RequestHold nested = request.hold();
            request.set_input_tensor(x);
        }  // the outer hold alone keeps the others out
        from_another_thread([&] { request.set_input_tensor(random_f32({2, 4}, 4)); });
        from_another_thread([&] { request.infer(); });
        from_another_thread([&] { request.get_output_tensor(); });
        from_another_thread([&] { (void)request.hold(); });
        request.infer();
        expect_close(request.get_output_tensor(), reference(*model, {x})[0]);
    }
    std::async(std::launch::async, [&] { request.infer(); }).get();
}

// Streams run requests side by side: with two streams, two jobs are inside the model at once.
TEST(RuntimeAsync, StreamsRunRequestsAtTheSameTime) {
    Gated g({num_streams(2)});
    EXPECT_EQ(g.compiled.get_property(optimal_number_of_infer_requests), 2u);
    auto first = g.compiled.create_infer_request();
    auto second = g.compiled.create_infer_request();
    first.start_async();
    second.start_async();
    EXPECT_TRUE(g.gate->wait_for_waiters(2));
    g.gate->release();
    first.wait();
    second.wait();
}

// A cancelled job ends with qx::Cancelled, reported to the callback and by wait; the request
// runs normally afterwards.
TEST(RuntimeAsync, CancelEndsTheJob) {
    Gated g({num_streams(1)});
    auto blocker = g.compiled.create_infer_request();
    auto request = g.compiled.create_infer_request();
    std::exception_ptr reported;
    request.set_callback([&](std::exception_ptr failure) { reported = failure; });

    blocker.start_async();  // holds the only stream
    ASSERT_TRUE(g.gate->wait_for_waiters(1));
    request.start_async();  // queued behind it
    request.cancel();
    g.gate->release();
    blocker.wait();
    EXPECT_THROW(request.wait(), Cancelled);
    ASSERT_TRUE(reported);
    EXPECT_NE(message_of(reported).find("canceled"), std::string::npos);

    request.start_async();
    request.wait();
    EXPECT_FALSE(reported);
}

// A failed run reaches the callback and wait; what a callback throws is what wait reports, and
// the device thread that ran it serves the next job.
TEST(RuntimeAsync, FailuresOfRunsAndCallbacksReachWait) {
    Gated g({num_streams(1)});
    g.gate->release();
    auto request = g.compiled.create_infer_request();

    g.gate->fail = true;
    std::exception_ptr reported;
    request.set_callback([&](std::exception_ptr failure) { reported = failure; });
    request.start_async();
    expect_error([&] { request.wait(); }, "GateOp");
    EXPECT_TRUE(reported);
    expect_error([&] { request.wait(); }, "GateOp");  // until the next run
    g.gate->fail = false;

    request.set_callback([](std::exception_ptr) { throw std::runtime_error("callback failed"); });
    request.start_async();
    try {
        request.wait();
        ADD_FAILURE() << "wait reported nothing";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "callback failed");
    }

    int calls = 0;
    request.set_callback([&](std::exception_ptr failure) {
        EXPECT_FALSE(failure);
        ++calls;
    });
    request.start_async();
    request.wait();
    EXPECT_EQ(calls, 1);
}

// Letting go of the last handles of a running request waits for its job, callback included.
TEST(RuntimeAsync, LastHandleWaitsForTheRunningJob) {
    Gated g;
    auto request = g.compiled.create_infer_request();
    std::atomic<bool> called{false};
    request.set_callback([&](std::exception_ptr) { called = true; });
    request.start_async();
    ASSERT_TRUE(g.gate->wait_for_waiters(1));
    g.compiled = CompiledModel();

    bool called_before_release_returned = false;
    std::thread releaser([&, handle = std::move(request)]() mutable {
        handle = InferRequest();
        called_before_release_returned = called;
    });
    g.gate->release();
    releaser.join();
    EXPECT_TRUE(called_before_release_returned);
}
