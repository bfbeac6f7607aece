# python3-kubernetes' stream module against the fake's streaming
# subresources (KUBECONFIG set by fake_env.sh): an exec's output on both
# streams and its exit code, and a port-forward socket to a container port.
import time

from kubernetes import client, config
from kubernetes.stream import portforward, stream

config.load_kube_config()
core = client.CoreV1Api()
core.create_namespaced_pod("default", {
    "apiVersion": "v1", "kind": "Pod", "metadata": {"name": "web"},
    "spec": {"containers": [{"name": "app", "image": "busybox", "ports": [{"name": "http", "containerPort": 8080}]}]},
    "status": {"phase": "Running"}})

resp = stream(core.connect_get_namespaced_pod_exec, "web", "default",
              command=["sh", "-c", "echo out; echo err >&2; exit 3"],
              stderr=True, stdin=False, stdout=True, tty=False, _preload_content=False)
resp.run_forever(timeout=10)
assert resp.read_stdout() == "out\n"
assert resp.read_stderr() == "err\n"
assert resp.returncode == 3, resp.returncode
out = stream(core.connect_get_namespaced_pod_exec, "web", "default", command=["echo", "hello"],
             stderr=True, stdin=False, stdout=True, tty=False)
assert out == "hello\n", out

pf = portforward(core.connect_get_namespaced_pod_portforward, "web", "default", ports="8080")
sock = pf.socket(8080)
sock.setblocking(True)
sock.sendall(b"GET / HTTP/1.0\r\nHost: web\r\n\r\n")
data = b""
while True:
    chunk = sock.recv(4096)
    if not chunk:
        break
    data += chunk
sock.close()
assert data.startswith(b"HTTP/1.1 200"), data
assert data.endswith(b"hello from default/web port 8080\n"), data
assert pf.error(8080) is None, pf.error(8080)

# A port the pod does not declare: the kubelet's refusal on the error channel.
pf = portforward(core.connect_get_namespaced_pod_portforward, "web", "default", ports="7000")
sock = pf.socket(7000)
sock.setblocking(True)
assert sock.recv(10) == b""
sock.close()
err = None
for _ in range(50):
    err = pf.error(7000)
    if err:
        break
    time.sleep(0.1)
assert err and "connection refused" in err, err
print("ok python3-kubernetes streams")
