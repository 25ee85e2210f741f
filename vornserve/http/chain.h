// The handler chain every route shares: the request log, the no-cache headers, and the
// writer that remembers the status a handler sent.
#pragma once

#include <memory>

#include "http/handler.h"

namespace vorn {

// Forwards everything to the wrapped writer and remembers the status code sent.
class statusResponseWriter : public ResponseWriter {
 public:
  explicit statusResponseWriter(ResponseWriter &w) : w_(w) {}
  HeaderMap &Header() override { return w_.Header(); }
  std::size_t Write(std::string_view data) override { return w_.Write(data); }
  void WriteHeader(int code) override {
    statusCode = code;
    w_.WriteHeader(code);
  }
  void WriteFile(std::shared_ptr<File> file, std::uint64_t offset, std::uint64_t length) override {
    w_.WriteFile(std::move(file), offset, length);
  }
  void WriteMultipart(std::shared_ptr<const MultipartBody> body) override {
    w_.WriteMultipart(std::move(body));
  }
  void WriteSource(std::shared_ptr<BodySource> source) override {
    w_.WriteSource(std::move(source));
  }
  void AfterSent(std::function<void()> done) override { w_.AfterSent(std::move(done)); }

  long statusCode = 200;

 private:
  ResponseWriter &w_;
};

statusResponseWriter NewStatusResponseWriter(ResponseWriter &w);

// Logs the request line before and the completion line after the handler.
Handler logHttp(Handler handler);

// Sets "Cache-Control", "Pragma" and "Expires" against caching, then calls the handler.
Handler setNoCacheHeaders(Handler handler);

}  // namespace vorn
