#include "cluster/cluster_errors.hpp"

#include "platform/log.hpp"

namespace velmora::cluster {

}  // namespace velmora::cluster
