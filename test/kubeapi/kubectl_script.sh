#!/bin/sh
# kubectl of each version on the machine against the fake API server:
# discovery, get -o json, server-side apply with and without
# --force-conflicts, get -w, replace, delete, a CRD with its objects, the
# rollout commands of each workload kind, describe and events, and a Job
# made from a CronJob.
set -eu
. "$(dirname "$0")/fake_env.sh"
fail() { echo "FAIL kubectl $v: $*"; exit 1; }
cat >"$work/cm.yaml" <<'Y'
apiVersion: v1
kind: ConfigMap
metadata: {name: c1, namespace: default}
data: {a: "1"}
Y
sed 's/"1"/"2"/' "$work/cm.yaml" >"$work/cm2.yaml"
cat >"$work/crd.yaml" <<'Y'
apiVersion: apiextensions.k8s.io/v1
kind: CustomResourceDefinition
metadata: {name: widgets.example.com}
spec:
  group: example.com
  scope: Namespaced
  names: {plural: widgets, singular: widget, kind: Widget, shortNames: [wd]}
  versions: [{name: v1, served: true, storage: true}]
Y
cat >"$work/w.yaml" <<'Y'
apiVersion: example.com/v1
kind: Widget
metadata: {name: w1, namespace: default}
spec: {size: 3}
Y
cat >"$work/deploy.yaml" <<'Y'
apiVersion: apps/v1
kind: Deployment
metadata: {name: web, namespace: default}
spec:
  selector: {matchLabels: {app: web}}
  template:
    metadata: {labels: {app: web}}
    spec: {containers: [{name: web, image: "nginx:1"}]}
Y
cat >"$work/sts.yaml" <<'Y'
apiVersion: apps/v1
kind: StatefulSet
metadata: {name: db, namespace: default}
spec:
  serviceName: db
  selector: {matchLabels: {app: db}}
  template:
    metadata: {labels: {app: db}}
    spec: {containers: [{name: db, image: "pg:1"}]}
Y
sed -e 's/StatefulSet/DaemonSet/' -e 's/name: db, /name: agent, /' -e '/serviceName/d' "$work/sts.yaml" >"$work/ds.yaml"
cat >"$work/cj.yaml" <<'Y'
apiVersion: batch/v1
kind: CronJob
metadata: {name: nightly, namespace: default}
spec:
  schedule: "0 3 * * *"
  jobTemplate:
    spec:
      template:
        spec: {restartPolicy: Never, containers: [{name: run, image: "etl:1"}]}
Y
cat >"$work/ev.yaml" <<'Y'
apiVersion: v1
kind: Event
metadata: {name: web.1, namespace: default}
involvedObject: {apiVersion: apps/v1, kind: Deployment, name: web, namespace: default, uid: UID}
reason: ScalingReplicaSet
message: Scaled up replica set
type: Normal
count: 1
source: {component: deployment-controller}
lastTimestamp: "2025-03-04T10:00:00Z"
Y
found=0
for k in /usr/lib/google-cloud-sdk/bin/kubectl.1.*; do
  v="${k##*kubectl.}"
  found=1
  fake_reset
  rm -rf "$work/.kube"
  "$k" api-resources | grep -q '^configmaps *cm *v1 *true *ConfigMap' || fail api-resources
  "$k" --context cert get nodes -o json | grep -q '"name": "node-1"' || fail "get nodes"
  "$k" apply --server-side --validate=false -f "$work/cm.yaml" | grep -q 'configmap/c1 serverside-applied' || fail apply
  if "$k" apply --server-side --field-manager other --validate=false -f "$work/cm2.yaml" 2>"$work/e"; then fail "conflict expected"; fi
  grep -q 'Apply failed with 1 conflict: conflict with "kubectl": .data.a' "$work/e" || fail "conflict text: $(cat "$work/e")"
  "$k" apply --server-side --field-manager other --force-conflicts --validate=false -f "$work/cm2.yaml" >/dev/null || fail force
  "$k" get cm c1 -o json | grep -q '"a": "2"' || fail "get after force"
  "$k" get cm -w -o name >"$work/watch.out" 2>&1 &
  wp=$!
  i=0; until grep -q configmap/c1 "$work/watch.out"; do i=$((i + 1)); [ $i -gt 600 ] && fail "get -w: $(cat "$work/watch.out")"; sleep 0.05; done
  "$k" label cm c1 w=1 >/dev/null || fail label
  i=0; until [ "$(grep -c configmap/c1 "$work/watch.out")" -ge 2 ]; do i=$((i + 1)); [ $i -gt 600 ] && fail "get -w saw no change: $(cat "$work/watch.out")"; sleep 0.05; done
  kill "$wp"
  "$k" replace --validate=false -f "$work/cm.yaml" | grep -q 'configmap/c1 replaced' || fail replace
  "$k" delete cm c1 | grep -q 'configmap "c1" deleted' || fail delete
  "$k" get cm c1 2>&1 | grep -q 'configmaps "c1" not found' || fail "get deleted"
  "$k" apply --server-side --validate=false -f "$work/crd.yaml" >/dev/null || fail "crd"
  "$k" apply --server-side --validate=false -f "$work/w.yaml" | grep -q 'widget.example.com/w1 serverside-applied' || fail "widget apply"
  "$k" get wd w1 -o json | grep -q '"size": 3' || fail "widget get"
  "$k" delete widgets w1 >/dev/null || fail "widget delete"
  "$k" create --validate=false -f "$work/deploy.yaml" >/dev/null || fail "deployment create"
  "$k" set image deployment/web web=nginx:2 | grep -q 'image updated' || fail "set image"
  "$k" rollout history deployment/web | grep -q '^2 ' || fail "rollout history"
  "$k" rollout history deployment/web --revision=1 | grep -q 'nginx:1' || fail "rollout history --revision"
  "$k" rollout undo deployment/web | grep -q 'rolled back' || fail "rollout undo"
  "$k" rollout pause deployment/web | grep -q 'paused' || fail "rollout pause"
  "$k" rollout resume deployment/web | grep -q 'resumed' || fail "rollout resume"
  "$k" patch deployment web --subresource=status --type=merge -p '{"status":{"observedGeneration":5,"replicas":1,"updatedReplicas":1,"availableReplicas":1}}' >/dev/null || fail "status patch"
  "$k" rollout status deployment/web --watch=false | grep -q 'successfully rolled out' || fail "rollout status"
  # describe finds an object's events by its UID.
  sed "s/UID/$("$k" get deployment web -o jsonpath='{.metadata.uid}')/" "$work/ev.yaml" >"$work/ev-web.yaml"
  "$k" create --validate=false -f "$work/ev-web.yaml" >/dev/null || fail "event create"
  "$k" describe deployment web >"$work/d" 2>&1 || fail "describe deployment: $(cat "$work/d")"
  grep -q 'ScalingReplicaSet' "$work/d" || fail "describe deployment shows no events: $(cat "$work/d")"
  "$k" describe replicasets >/dev/null 2>&1 || fail "describe replicasets"
  "$k" describe node node-1 >/dev/null 2>&1 || fail "describe node"
  "$k" events --for deployment/web 2>&1 | grep -q 'Scaled up replica set' || fail "events --for"
  for w in sts ds; do
    "$k" create --validate=false -f "$work/$w.yaml" >/dev/null || fail "$w create"
  done
  for w in statefulset/db daemonset/agent; do
    "$k" set image "$w" "*=img:2" >/dev/null || fail "$w set image"
    "$k" rollout history "$w" | grep -q '^2 ' || fail "$w rollout history"
    "$k" rollout history "$w" --revision=1 | grep -q "pg:1" || fail "$w rollout history --revision: $("$k" rollout history "$w" --revision=1)"
    "$k" rollout undo "$w" --dry-run=server | grep -q 'rolled back' || fail "$w rollout undo --dry-run=server"
    "$k" rollout undo "$w" --to-revision=1 | grep -q 'rolled back' || fail "$w rollout undo --to-revision"
    "$k" rollout restart "$w" | grep -q 'restarted' || fail "$w rollout restart"
    "$k" describe "$w" >/dev/null 2>&1 || fail "describe $w"
  done
  "$k" scale statefulset/db --replicas=2 | grep -q 'scaled' || fail "scale statefulset"
  "$k" create --validate=false -f "$work/cj.yaml" >/dev/null || fail "cronjob create"
  "$k" create job run-1 --from=cronjob/nightly | grep -q 'job.batch/run-1 created' || fail "create job --from=cronjob"
  "$k" get job run-1 -o json | grep -q '"cronjob.kubernetes.io/instantiate": "manual"' || fail "job from cronjob"
  "$k" describe job run-1 >/dev/null 2>&1 || fail "describe job"
  "$k" describe cronjob nightly >/dev/null 2>&1 || fail "describe cronjob"
  echo "ok kubectl $v"
done
[ $found = 1 ] || { echo "no kubectl versions found"; exit 1; }
