// Asio and Beast compiled once, so that the files that use them build fast.
#include <boost/asio/impl/src.hpp>
#include <boost/beast/src.hpp>
