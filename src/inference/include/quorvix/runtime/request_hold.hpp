#pragma once
// A thread's hold on an inference request (InferRequest::hold): while it lives, calls on the
// request from other threads throw "Infer Request is busy", so one thread can set the inputs,
// run and read the outputs as one step. Holds of one thread nest.

namespace qx {

class IAsyncInferRequest;

class RequestHold {
public:
    RequestHold() noexcept = default;
    explicit RequestHold(const IAsyncInferRequest* request) noexcept : m_request(request) {}
    RequestHold(RequestHold&& other) noexcept : m_request(other.m_request) { other.m_request = nullptr; }
    RequestHold(const RequestHold&) = delete;
    RequestHold& operator=(const RequestHold&) = delete;
    RequestHold& operator=(RequestHold&&) = delete;
    ~RequestHold();

private:
    const IAsyncInferRequest* m_request = nullptr;
};

}  // namespace qx
