#include "tests/support/cluster_instances.hpp"

#include <utility>

#include "tests/support/test_certificates.hpp"
#include "vevuzezu/asymcrypt/keypair.hpp"

namespace kestotest {

ClusterInstances::ClusterInstances(RedisAccess access, std::vector<std::string> nodeArgs,
                                   std::map<std::string, std::string> env)
    : cluster_(std::make_unique<RedisCluster>(3, 0, access, std::move(nodeArgs))) {
  auto identity = vevuzezu::NewKeyPair();
  if (!identity) {
    failure_ = "key pair: " + identity.error().what();
    return;
  }
  serverKey_ = identity->Public;
  for (auto& instance : instances_) {
    KestosrvProcess::Options o;
    o.withRedis = false;
    o.env = env;
    if (o.env.count("KESTOSRV__STORAGE") == 0) {
      o.env["KESTOSRV__STORAGE"] =
          (access.tls != nullptr ? "rediss-cluster://" : "redis-cluster://") + cluster_->seeds();
    }
    if (access.tls != nullptr) o.env["KESTOSRV__STORAGECAFILE"] = access.tls->caFile();
    o.env["KESTOSRV__PRIVATEKEY"] = identity->Private;
    o.env["KESTOSRV__PUBLICKEY"] = identity->Public;
    instance = std::make_unique<KestosrvProcess>(std::move(o));
    if (!instance->waitForPort()) {
      failure_ = "an instance did not listen: " + instance->output() + instance->errors();
      return;
    }
  }
}

ClusterInstances::~ClusterInstances() {
  // The instances go first, so that none sees its store vanish while it still serves.
  for (auto& i : instances_) i.reset();
  cluster_.reset();
}

TestClient ClusterInstances::client(int i) const {
  return TestClient(instances_[i]->port(), serverKey_);
}

void ClusterDeploymentTest::SetUpTestSuite() {
  deployment_ = std::make_unique<ClusterInstances>();
  cluster_ = &deployment_->cluster();
  ASSERT_EQ(deployment_->failure(), "");
}

void ClusterDeploymentTest::TearDownTestSuite() {
  // Cleared first, since it points into the object freed next.
  cluster_ = nullptr;
  deployment_.reset();
}

void ClusterDeploymentTest::SetUp() {
  ASSERT_TRUE(deployment_ && deployment_->failure().empty()) << "the deployment did not start";
  ASSERT_TRUE(cluster_->waitHealthy());
  cluster_->flushAll();
}

}  // namespace kestotest
