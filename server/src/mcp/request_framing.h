// Whether a request head frames its body in a way this server can read
// without doubt (RFC 9112 section 6). A body is delimited either by
// Content-Length or by the chunked coding alone; a Transfer-Encoding whose
// codings are anything but one "chunked" (a final coding that is not
// chunked, chunked twice, codings we do not decode), a Transfer-Encoding
// beside a Content-Length, and a Transfer-Encoding on HTTP/1.0 leave the end
// of the body in doubt. Reading on would let the body's bytes pass for the
// next request, so such a request is refused and its connection closed.
#pragma once

#include <boost/beast/http/message.hpp>

namespace tolvarine {

bool has_sound_framing(const boost::beast::http::request_header<>& header);

}  // namespace tolvarine
