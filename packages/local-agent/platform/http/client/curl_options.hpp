// The curl options of one hop, worked out from its request alone, and the
// ones every kept easy handle holds whatever the hop.
#pragma once

#include <curl/curl.h>

#include <chrono>
#include <string>
#include <vector>

#include "platform/http/client/client.hpp"

namespace qv {

// Where the options go: an easy handle in the engine, a record in the tests.
// A null text, data or blob, or an empty list, puts the option back to
// curl's default.
class CurlOptionSink {
 public:
  virtual void number(CURLoption option, long value) = 0;
  virtual void size(CURLoption option, curl_off_t value) = 0;
  virtual void text(CURLoption option, const char* value) = 0;
  virtual void data(CURLoption option, const void* value) = 0;  // kept by pointer, not copied
  virtual void blob(CURLoption option, const curl_blob* value) = 0;
  virtual void lines(CURLoption option, const std::vector<std::string>& value) = 0;

 protected:
  ~CurlOptionSink() = default;
};

// The files the agent trusts instead of the system's store, read once from
// SSL_CERT_FILE and SSL_CERT_DIR.
struct CurlTrust {
  std::string file, dir;
  static const CurlTrust& fromEnvironment();
};

// What a kept handle holds for every transfer (beside the engine's own
// callbacks): one hop per transfer, the body as it came, and the trust.
void setHandleOptions(const CurlTrust& trust, CurlOptionSink& out);

// Everything that varies from hop to hop: a kept handle holds its last
// transfer's, so each is set every time. The time limits count from now.
void setHopOptions(const ClientRequest& request, std::chrono::steady_clock::time_point now, CurlOptionSink& out);

// The request's fields as curl takes them, and nothing of curl's own beyond
// Host and the length.
std::vector<std::string> curlFieldLines(const ClientRequest& request);

// The sink of the engine: each option straight onto the handle. curl keeps
// a list by pointer: it goes into `lists`, to be freed once the transfer is
// done with it.
class EasyHandleOptions final : public CurlOptionSink {
 public:
  EasyHandleOptions(CURL* easy, std::vector<curl_slist*>& lists) : easy_(easy), lists_(lists) {}
  void number(CURLoption option, long value) override;
  void size(CURLoption option, curl_off_t value) override;
  void text(CURLoption option, const char* value) override;
  void data(CURLoption option, const void* value) override;
  void blob(CURLoption option, const curl_blob* value) override;
  void lines(CURLoption option, const std::vector<std::string>& value) override;

 private:
  CURL* easy_;
  std::vector<curl_slist*>& lists_;
};

}  // namespace qv
