// Beast's HTTP/1 request grammar with the head kept in one buffer of our own,
// so that a field value may be as long as the header limit allows, and with
// the body copied straight into the reader's buffer.
#pragma once

#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qv {

// Where a head is kept; one per connection, reused from request to request.
struct HeadStorage {
  struct Span {
    std::size_t offset = 0, length = 0;
  };
  std::string text;
  std::vector<std::pair<Span, Span>> fields;
};

class RequestParser final : public boost::beast::http::basic_parser<true> {
 public:
  using string_view = boost::beast::string_view;

  explicit RequestParser(HeadStorage& storage) : storage_(storage) {
    storage_.text.clear();
    storage_.fields.clear();
  }

  std::string_view method() const { return view(method_); }
  std::string_view target() const { return view(target_); }
  unsigned version() const { return version_; }

  // Name and value views, valid while the parser lives.
  template <class Out>
  void fields(Out& out) const {
    for (auto& [n, v] : storage_.fields) out.emplace_back(view(n), view(v));
  }

  // Where the next body bytes go; the parser stops with need_buffer when full.
  void setBodyBuffer(char* data, std::size_t size) {
    bodyData_ = data;
    bodySize_ = size;
  }
  std::size_t bodySpaceLeft() const { return bodySize_; }

 private:
  using Span = HeadStorage::Span;
  std::string_view view(Span s) const { return {storage_.text.data() + s.offset, s.length}; }
  Span keep(string_view s) {
    Span span{storage_.text.size(), s.size()};
    storage_.text.append(s.data(), s.size());
    return span;
  }

  void on_request_impl(boost::beast::http::verb, string_view method, string_view target, int version,
                       boost::beast::error_code&) override {
    method_ = keep(method);
    target_ = keep(target);
    version_ = static_cast<unsigned>(version);
  }
  void on_response_impl(int, string_view, int, boost::beast::error_code& ec) override {
    ec = boost::beast::http::error::bad_method;
  }
  void on_field_impl(boost::beast::http::field, string_view name, string_view value,
                     boost::beast::error_code&) override {
    // A chunked body's trailers come here too, after the request's fields
    // are handed out as views into the text: nothing reads them, and keeping
    // them could move the text.
    if (headDone_) return;
    Span n = keep(name);
    storage_.fields.emplace_back(n, keep(value));
  }
  void on_header_impl(boost::beast::error_code&) override { headDone_ = true; }
  void on_body_init_impl(const boost::optional<std::uint64_t>&, boost::beast::error_code&) override {}
  std::size_t on_body_impl(string_view body, boost::beast::error_code& ec) override {
    std::size_t n = std::min(body.size(), bodySize_);
    if (n > 0) std::memcpy(bodyData_, body.data(), n);
    bodyData_ += n;
    bodySize_ -= n;
    if (n < body.size()) ec = boost::beast::http::error::need_buffer;
    return n;
  }
  void on_chunk_header_impl(std::uint64_t, string_view, boost::beast::error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, string_view body, boost::beast::error_code& ec) override {
    return on_body_impl(body, ec);
  }
  void on_finish_impl(boost::beast::error_code&) override {}

  HeadStorage& storage_;
  Span method_, target_;
  unsigned version_ = 11;
  bool headDone_ = false;
  char* bodyData_ = nullptr;
  std::size_t bodySize_ = 0;
};

}  // namespace qv
