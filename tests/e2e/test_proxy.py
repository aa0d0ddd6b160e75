"""The agent behind an HTTP proxy: enrollment and the WebSocket session go
through a CONNECT tunnel of a proxy on loopback, with TLS end to end to the
cloud (the proxy sees the CONNECT line and encrypted bytes only); a proxy
that asks for credentials the agent lacks is named in the error; `system`
reads the Mac's settings (the scutil stand-in); with no proxy set the agent
connects directly."""
import json

import pytest

from connect_proxy import ConnectProxy
from service_helpers import (  # noqa: F401 - fixtures
    canned_tools, cloud, full_config, service, service_env, start_connected,
)

CONNECTED = "WebSocket connection established"


def _with_proxy(config_text: str, proxy_url: str) -> str:
    return config_text.replace("cloud_service:\n", "cloud_service:\n  proxy_url: " + json.dumps(proxy_url) + "\n", 1)


def _assert_end_to_end(tunnels, cloud):
    target = f"127.0.0.1:{cloud.port}"
    for t in tunnels:
        assert t.request_line == f"CONNECT {target} HTTP/1.1", t.head
        assert f"Host: {target}" in t.head.split("\r\n")
        assert t.status == 200
        # TLS from the first byte: a handshake record, then nothing readable.
        assert t.client_bytes[:1] == b"\x16", bytes(t.client_bytes[:16])
        for plain in (b"/api/device-agent", b"tok-e2e", b"Authorization", b"HTTP/1.1", b"PING"):
            assert plain not in t.client_bytes


def test_enrollment_and_session_go_through_the_proxy_with_tls_end_to_end(service, cloud):
    with ConnectProxy() as proxy:
        service.write_config(full_config(cloud.base_url, token="tok-e2e"))
        proc = service.start([], env=service_env(service, cloud, {"HTTPS_PROXY": proxy.url}))
        cloud.wait_connections(1, timeout=30)
        assert proc.wait_for_log(CONNECTED)
        assert cloud.wait_enrollments(1)
        tunnels = proxy.seen()
        assert len(tunnels) >= 2, [t.request_line for t in tunnels]  # enrollment, then the session
        _assert_end_to_end(tunnels, cloud)
        log = service.log_text()
        assert f"Connecting through proxy {proxy.url}" in log
        # The environment's proxy is not written into the file.
        assert "proxy_url" not in (service.read_config() or "")


def test_credentials_reach_the_proxy_and_never_the_log(service, cloud):
    with ConnectProxy(credentials="alice:s3cr@t!") as proxy:
        url = f"http://alice:s3cr%40t%21@127.0.0.1:{proxy.port}"
        service.write_config(_with_proxy(full_config(cloud.base_url, token="tok-e2e"), url))
        proc = service.start([], env=service_env(service, cloud))
        cloud.wait_connections(1, timeout=30)
        assert proc.wait_for_log(CONNECTED)
        _assert_end_to_end(proxy.seen(), cloud)
        log = service.log_text() + proc.stdout() + proc.stderr()
        assert "s3cr" not in log
        assert f"http://alice:***@127.0.0.1:{proxy.port}" in log
        # The file keeps the setting as given.
        assert url in (service.read_config() or "")


def test_a_proxy_that_wants_credentials_is_named(service, cloud):
    with ConnectProxy(refuse=407) as proxy:
        service.write_config(full_config(cloud.base_url, token="tok-e2e"))
        proc = service.start([], env=service_env(service, cloud, {"https_proxy": proxy.url}))
        assert proc.wait_for_log("proxy requires authentication (407 Refused)", timeout=30), service.log_text()
        assert proxy.seen()
        assert cloud.enrollments == []


def test_system_proxy_from_scutil(service, cloud):
    with ConnectProxy() as proxy:
        scutil = ("<dictionary> {\n  ExceptionsList : <array> {\n    0 : *.local\n    1 : 169.254/16\n  }\n"
                  f"  HTTPSEnable : 1\n  HTTPSPort : {proxy.port}\n  HTTPSProxy : 127.0.0.1\n}}\n")
        canned_tools(service, {"scutil": {"--proxy": {"stdout": scutil}}})
        start_connected(service, cloud, extra_env=None).stop()
        assert proxy.seen() == []  # nothing set yet: direct
        service.write_config(_with_proxy(service.read_config(), "system"))
        proc = service.start([], env=service_env(service, cloud))
        cloud.wait_connections(2, timeout=30)
        assert proc.wait_for_log(CONNECTED)
        tunnels = proxy.seen()
        assert len(tunnels) == 1, [t.request_line for t in tunnels]
        _assert_end_to_end(tunnels, cloud)
        assert ["scutil", "--proxy"] in [[c["tool"]] + c["args"] for c in service.tool_calls()]


def test_no_proxy_lists_the_cloud_host(service, cloud):
    with ConnectProxy() as proxy:
        proc = start_connected(service, cloud, extra_env={"HTTPS_PROXY": proxy.url, "NO_PROXY": "localhost,127.0.0.1"})
        assert proc.wait_for_log(CONNECTED)
        assert proxy.seen() == []


def test_doctor_names_the_proxy_and_tests_the_tunnel(service, cloud):
    with ConnectProxy() as proxy:
        service.write_config(_with_proxy(full_config(cloud.base_url, token="tok-e2e"),
                                         f"http://bob:hunter2@127.0.0.1:{proxy.port}"))
        env = service_env(service, cloud)
        res = service.run(["--doctor", "--json"], env=env, timeout=60)
        report = json.loads(res.stdout)
        checks = {c["id"]: c for c in report["checks"]}
        ids = [c["id"] for c in report["checks"]]
        assert ids.index("proxy") < ids.index("dns") < ids.index("tcp") < ids.index("tunnel") < ids.index("tls")
        assert checks["proxy"]["result"] == "pass", checks["proxy"]
        assert f"http://bob:***@127.0.0.1:{proxy.port}" in checks["proxy"]["finding"]
        assert checks["tunnel"]["result"] == "pass", checks["tunnel"]
        assert checks["tls"]["result"] == "pass", checks["tls"]
        assert "hunter2" not in res.stdout + res.stderr
        assert len(proxy.seen()) == 1
        assert proxy.seen()[0].request_line == f"CONNECT 127.0.0.1:{cloud.port} HTTP/1.1"
    with ConnectProxy(refuse=407) as refusing:
        service.write_config(_with_proxy(full_config(cloud.base_url, token="tok-e2e"), refusing.url))
        res = service.run(["--doctor", "--json"], env=service_env(service, cloud), timeout=60)
        checks = {c["id"]: c for c in json.loads(res.stdout)["checks"]}
        assert checks["tunnel"]["result"] == "fail"
        assert "proxy requires authentication" in checks["tunnel"]["finding"]
        assert checks["tls"]["result"] == "skip"
