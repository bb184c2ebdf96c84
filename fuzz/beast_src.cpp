// Asio and Beast compiled once for the fuzz targets.
#include <boost/asio/impl/src.hpp>
#include <boost/beast/src.hpp>
