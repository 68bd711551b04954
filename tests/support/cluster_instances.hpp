#pragma once
// A deployment in small: a local 3-master Redis Cluster and two kestosrv processes over it
// that share one identity, as instances behind a load balancer do. Started once per test
// suite (the cluster takes a few seconds).

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/kestosrv_process.hpp"
#include "tests/support/redis_cluster.hpp"
#include "tests/support/test_client.hpp"

namespace kestotest {

class ClusterInstances {
 public:
  static constexpr int kInstances = 2;

  // Over a plain cluster by default; with `access.tls` a TLS-only one ("rediss-cluster://",
  // the CA from the certificates in "storagecafile"). `nodeArgs` go to every node's command
  // line and `env` to every instance's environment (a password the nodes require, say).
  explicit ClusterInstances(RedisAccess access = {}, std::vector<std::string> nodeArgs = {},
                            std::map<std::string, std::string> env = {});
  ~ClusterInstances();

  // Empty when the cluster and every instance started; else what went wrong, with the
  // output of the instance that failed.
  const std::string& failure() const { return failure_; }

  RedisCluster& cluster() const { return *cluster_; }
  KestosrvProcess& instance(int i) const { return *instances_[i]; }
  // A client of instance `i` that knows the shared identity.
  TestClient client(int i) const;

 private:
  std::unique_ptr<RedisCluster> cluster_;
  std::unique_ptr<KestosrvProcess> instances_[kInstances];
  std::string serverKey_;
  std::string failure_;
};

// A test suite over one ClusterInstances: started before its first test, stopped after
// its last; every test begins on a healthy cluster with no keys.
class ClusterDeploymentTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite();
  static void TearDownTestSuite();
  void SetUp() override;

  static TestClient client(int instance) { return deployment_->client(instance); }

  static inline std::unique_ptr<ClusterInstances> deployment_;
  static inline RedisCluster* cluster_ = nullptr;
};

}  // namespace kestotest
