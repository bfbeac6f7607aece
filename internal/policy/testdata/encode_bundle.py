"""Encodes a PolicyBundle with Python's protobuf and appends field 99, as a
newer platform might. Usage: encode_bundle.py <pb2 dir> <out> <expires unix>"""
import sys

sys.path.insert(0, sys.argv[1])
from gen.platform.policy.v1 import policy_bundle_pb2 as pb  # noqa: E402

b = pb.PolicyBundle()
b.mcp_server_id = "acme-srv-github"
b.server_slug = "github"
b.issued_at.seconds = int(sys.argv[3]) - 3600
b.expires_at.seconds = int(sys.argv[3])
b.tool_decisions["list_issues"] = pb.CACHED_TOOL_DECISION_ALWAYS_ALLOW
b.tool_decisions["delete_repo"] = pb.CACHED_TOOL_DECISION_NEEDS_APPROVAL
b.tool_names.extend(["list_issues", "delete_repo"])
b.organization_id = "org-py"
b.user_id = "user-py"
b.external_user_id = "user-py"
b.agent_client_id = "client-py"
b.policy_revision = "rev-py"
data = b.SerializeToString()
# Field 99, wire type 2 (length-delimited): tag varint 99 << 3 | 2 = 794.
data += bytes([0x9A, 0x06, 0x05]) + b"extra"
with open(sys.argv[2], "wb") as f:
    f.write(data)
