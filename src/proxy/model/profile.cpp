/*
 * Builds the profile that new profile files start from; reading a profile file lays its values
 * over this one. The proxy and group lists are made present but empty, so they are written as
 * empty lists rather than null. Two rules are set up in this order: a localhost rule and the rule
 * marked Default, both with the direct action. DNS and capture options get their starting values,
 * and capture mode starts as "off".
 */
#include "proxy/model/profile.hpp"

namespace orvo::proxy::model {

Profile Defaults(std::string name) {
  Profile p;
  p.Version = 1;
  p.Name = std::move(name);
  p.Proxies.emplace();
  p.Groups.emplace();

  Rule localhost;
  localhost.ID = "r-localhost";
  localhost.Name = "Localhost";
  localhost.Enabled = true;
  localhost.Hosts = "localhost; 127.0.0.1; ::1; %ComputerName%";
  localhost.Action.Type = "direct";
  Rule def;
  def.ID = "r-default";
  def.Name = "Default";
  def.Enabled = true;
  def.Default = true;
  def.Action.Type = "direct";
  p.Rules = std::vector<Rule>{std::move(localhost), std::move(def)};

  p.DNS.Mode = "auto";
  p.DNS.List = "%ComputerName%; localhost; *.local; %SimpleHostnames%";
  p.DNS.Servers = std::vector<std::string>{"system"};
  p.DNS.FakeIPv4 = "198.18.0.0/15";
  p.DNS.FakeIPv6 = "fdfe:dcba:9876::/48";
  p.DNS.LeakProtection = true;
  p.DNS.IPv6 = "auto";

  p.Options.Mode = "off";
  p.Options.LoopDetection = true;
  p.Options.BlockQUIC = true;
  p.Options.ListenPort = 7890;
  p.Options.ConnectTimeout = 15;
  p.Options.MaxConnections = 10000;
  p.Options.LogLevel = "normal";
  p.Options.SystemProxyBypass = "localhost; 127.*; 10.*; 172.16.*; 192.168.*; *.local; <local>";
  return p;
}

}  // namespace orvo::proxy::model
