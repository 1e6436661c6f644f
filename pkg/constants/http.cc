/*
 * Maps numeric HTTP status codes to their standard reason phrases through one switch, for callers
 * that show or send a status line.
 */
#include "pkg/constants/http.h"

namespace portix::constants {

// Each returned view refers to a string literal, so it stays valid for the whole program and needs
// no copy or ownership by the caller.
std::string_view StatusText(int status) noexcept {
  switch (status) {
    case 100:
      return "Continue";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 204:
      return "No Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 304:
      return "Not Modified";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 411:
      return "Length Required";
    case 413:
      return "Request Entity Too Large";
    case 415:
      return "Unsupported Media Type";
    case 422:
      return "Unprocessable Entity";
    case 429:
      return "Too Many Requests";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    // Any code not listed reads as the empty string; for example, 418 or 999 both return "", so
    // callers must handle an empty phrase.
    default:
      return "";
  }
}

}  // namespace portix::constants
