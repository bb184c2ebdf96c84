// The curl options of one hop, from its request alone.
#include "platform/http/client/curl_options.hpp"

#include <algorithm>

#include "platform/base/ascii.hpp"
#include "platform/base/environment.hpp"
#include "platform/http/client/client_rules.hpp"
#include "platform/tls/tls_session.hpp"
#include "platform/tls/trust_store.hpp"

namespace qv {

namespace {

// The URL comes encoded for the wire, its scheme in lower case.
bool isHttps(const std::string& url) { return url.starts_with("https:"); }

long httpVersionOption(const ClientRequest& r) {
  // A connection for a protocol that starts as HTTP/1.1: ALPN must not pick
  // HTTP/2.
  if (r.connectOnly) return CURL_HTTP_VERSION_1_1;
  switch (r.httpVersion) {
    case HttpVersionChoice::http1:
      return CURL_HTTP_VERSION_1_1;
    case HttpVersionChoice::http2:
      return isHttps(r.url) ? CURL_HTTP_VERSION_2TLS : CURL_HTTP_VERSION_2_PRIOR_KNOWLEDGE;
    case HttpVersionChoice::automatic:
      break;
  }
  return isHttps(r.url) ? CURL_HTTP_VERSION_2TLS : CURL_HTTP_VERSION_1_1;
}

// The page's TLS settings, or the defaults. curl reuses a connection (and a
// TLS session) only for a transfer whose checks, CA blob and client
// certificate blob are the same, so a connection set up under one page's
// settings never carries an exchange with others. An https proxy is checked
// as the target is.
void setTls(const TlsSettings* tls, CurlOptionSink& out) {
  long verify = !tls || tls->verify ? 1L : 0L;
  out.number(CURLOPT_SSL_VERIFYPEER, verify);
  out.number(CURLOPT_SSL_VERIFYHOST, verify ? 2L : 0L);
  out.number(CURLOPT_PROXY_SSL_VERIFYPEER, verify);
  out.number(CURLOPT_PROXY_SSL_VERIFYHOST, verify ? 2L : 0L);
  if (tls && tls->trust) {
    // The store made on a worker takes the place of the one libcurl makes
    // of the blob, which is only what libcurl compares to reuse a
    // connection: it stands for the store and costs no time to read.
    const std::string& identity = tls->trust->identity();
    curl_blob blob{const_cast<char*>(identity.data()), identity.size(), CURL_BLOB_COPY};
    out.blob(CURLOPT_CAINFO_BLOB, &blob);
    out.blob(CURLOPT_PROXY_CAINFO_BLOB, &blob);
    out.data(CURLOPT_SSL_CTX_DATA, tls->trust.get());
  } else if (tls && !tls->caPem.empty()) {
    // A blob replaces the bundle file: the page's CAs come beside the trust
    // the agent has without them.
    std::string bundle = baseTrustPem() + tls->caPem;
    curl_blob blob{bundle.data(), bundle.size(), CURL_BLOB_COPY};
    out.blob(CURLOPT_CAINFO_BLOB, &blob);
    out.blob(CURLOPT_PROXY_CAINFO_BLOB, &blob);
    out.data(CURLOPT_SSL_CTX_DATA, nullptr);
  } else if (auto agents = agentTrustStore()) {
    // The same for the agent's trust alone: libcurl reads its bundle even
    // where nothing is checked.
    const std::string& identity = agents->identity();
    curl_blob blob{const_cast<char*>(identity.data()), identity.size(), CURL_BLOB_COPY};
    out.blob(CURLOPT_CAINFO_BLOB, &blob);
    out.blob(CURLOPT_PROXY_CAINFO_BLOB, &blob);
    out.data(CURLOPT_SSL_CTX_DATA, agents.get());
  } else {
    out.blob(CURLOPT_CAINFO_BLOB, nullptr);
    out.blob(CURLOPT_PROXY_CAINFO_BLOB, nullptr);
    out.data(CURLOPT_SSL_CTX_DATA, nullptr);
  }
  const bool hasCertificate = tls && tls->certificateType != ClientCertificateType::none;
  if (hasCertificate) {
    curl_blob cert{const_cast<char*>(tls->certificate.data()), tls->certificate.size(), CURL_BLOB_COPY};
    out.blob(CURLOPT_SSLCERT_BLOB, &cert);
    out.text(CURLOPT_SSLCERTTYPE, tls->certificateType == ClientCertificateType::pkcs12 ? "P12" : "PEM");
  } else {
    out.blob(CURLOPT_SSLCERT_BLOB, nullptr);
    out.text(CURLOPT_SSLCERTTYPE, nullptr);
  }
  if (hasCertificate && tls->certificateType == ClientCertificateType::pem) {
    curl_blob key{const_cast<char*>(tls->keyPem.data()), tls->keyPem.size(), CURL_BLOB_COPY};
    out.blob(CURLOPT_SSLKEY_BLOB, &key);
    out.text(CURLOPT_SSLKEYTYPE, "PEM");
  } else {
    out.blob(CURLOPT_SSLKEY_BLOB, nullptr);
    out.text(CURLOPT_SSLKEYTYPE, nullptr);
  }
  out.text(CURLOPT_KEYPASSWD, hasCertificate && !tls->passphrase.empty() ? tls->passphrase.c_str() : nullptr);
}

void setMethodAndBody(const ClientRequest& r, CurlOptionSink& out) {
  static const std::string empty;
  // Back to a plain GET first: setting the body also sets POST.
  out.data(CURLOPT_POSTFIELDS, nullptr);
  out.size(CURLOPT_POSTFIELDSIZE_LARGE, -1);
  out.number(CURLOPT_HTTPGET, 1L);
  const std::string& m = r.method;
  const char* customMethod = nullptr;
  if (m == "HEAD") {
    out.number(CURLOPT_NOBODY, 1L);
  } else if (sendsBody(r)) {
    const std::string& body = r.body ? *r.body : empty;
    out.number(CURLOPT_POST, 1L);
    out.data(CURLOPT_POSTFIELDS, body.data());
    out.size(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    if (m != "POST") customMethod = m.c_str();
  } else if (m != "GET") {
    customMethod = m.c_str();
  }
  out.text(CURLOPT_CUSTOMREQUEST, customMethod);
}

}  // namespace

const CurlTrust& CurlTrust::fromEnvironment() {
  static const CurlTrust trust{environmentText("SSL_CERT_FILE"), environmentText("SSL_CERT_DIR")};
  return trust;
}

void setHandleOptions(const CurlTrust& trust, CurlOptionSink& out) {
  out.number(CURLOPT_NOSIGNAL, 1L);
  out.number(CURLOPT_FOLLOWLOCATION, 0L);
  out.number(CURLOPT_HTTP_CONTENT_DECODING, 0L);
  out.number(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  if (!trust.file.empty()) out.text(CURLOPT_CAINFO, trust.file.c_str());
  if (!trust.dir.empty()) out.text(CURLOPT_CAPATH, trust.dir.c_str());
  if (!trust.file.empty()) out.text(CURLOPT_PROXY_CAINFO, trust.file.c_str());
  if (!trust.dir.empty()) out.text(CURLOPT_PROXY_CAPATH, trust.dir.c_str());
}

void setHopOptions(const ClientRequest& r, std::chrono::steady_clock::time_point now, CurlOptionSink& out) {
  out.text(CURLOPT_URL, r.url.c_str());
  out.text(CURLOPT_PROXY, r.proxy.c_str());  // also keeps curl from reading the environment
  out.number(CURLOPT_HTTP_VERSION, httpVersionOption(r));
  // A connection for another protocol on top of HTTP/1.1 (see
  // httpVersionOption); an http proxy is a tunnel even for plain http.
  out.number(CURLOPT_CONNECT_ONLY, r.connectOnly ? 1L : 0L);
  out.number(CURLOPT_HTTPPROXYTUNNEL, r.connectOnly ? 1L : 0L);
  setTls(r.tls.get(), out);
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(r.deadline - now).count();
  long limit = static_cast<long>(std::max<long long>(1, left));
  // A stream has no end in time: the limit covers only the wait for its
  // head, which a timer of the engine keeps (curl's own would end the body
  // too).
  out.number(CURLOPT_TIMEOUT_MS, r.stream ? 0L : limit);
  out.number(CURLOPT_CONNECTTIMEOUT_MS, std::min<long>(limit, static_cast<long>(r.connectLimit.count())));
  setMethodAndBody(r, out);
  out.lines(CURLOPT_HTTPHEADER, curlFieldLines(r));
  // Only the connection goes to the page's address, from any host and port
  // to the same port: unlike a resolve entry, it fills no lookup cache that
  // other exchanges share.
  std::vector<std::string> connectTo;
  if (!r.connectAddress.empty())
    connectTo.push_back(r.connectAddress.find(':') != std::string::npos ? "::[" + r.connectAddress + "]:"
                                                                        : "::" + r.connectAddress + ":");
  out.lines(CURLOPT_CONNECT_TO, connectTo);
}

std::vector<std::string> curlFieldLines(const ClientRequest& r) {
  std::vector<std::string> lines;
  lines.reserve(r.headers.size() + 4);
  bool hasContentType = false;
  for (auto& [name, value] : r.headers) {
    if (equalsIgnoreCase(name, "Content-Type")) hasContentType = true;
    if (!sendsField(name, value)) continue;
    // "Name;" is how curl sends a field with an empty value.
    lines.push_back(value.empty() ? name + ";" : name + ": " + value);
  }
  lines.emplace_back("Accept:");
  lines.emplace_back("Expect:");
  if (r.askGzip) lines.emplace_back("Accept-Encoding: gzip");
  // curl would name a form type for a body the page sent without one.
  if (!hasContentType && sendsBody(r)) lines.emplace_back("Content-Type:");
  return lines;
}

void EasyHandleOptions::number(CURLoption option, long value) { curl_easy_setopt(easy_, option, value); }
void EasyHandleOptions::size(CURLoption option, curl_off_t value) { curl_easy_setopt(easy_, option, value); }
void EasyHandleOptions::text(CURLoption option, const char* value) { curl_easy_setopt(easy_, option, value); }
void EasyHandleOptions::data(CURLoption option, const void* value) { curl_easy_setopt(easy_, option, value); }
void EasyHandleOptions::blob(CURLoption option, const curl_blob* value) { curl_easy_setopt(easy_, option, value); }

void EasyHandleOptions::lines(CURLoption option, const std::vector<std::string>& value) {
  curl_slist* list = nullptr;
  for (const std::string& line : value) list = curl_slist_append(list, line.c_str());
  if (list) lists_.push_back(list);
  curl_easy_setopt(easy_, option, list);
}

}  // namespace qv
