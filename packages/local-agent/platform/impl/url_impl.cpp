// Boost.URL compiled once, into the agent itself.
#include <boost/url/src.hpp>
