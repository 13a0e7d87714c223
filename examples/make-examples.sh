#!/bin/sh
# Remakes the demo stream with the real age tools; run from anywhere.
# Keeps examples/demo.key when it exists, so only the encrypted values change.
set -eu
cd "$(dirname "$0")"

if [ ! -f demo.key ]; then
    age-keygen -o demo.key 2>/dev/null
fi
recipient=$(age-keygen -y demo.key)

enc() {
    printf 'AGE-ENC:%s' "$(printf %s "$1" | age -r "$recipient" | base64 -w0)"
}

cat > manifests.yaml <<YAML
---
# Source: demo/templates/configmap.yaml
apiVersion: v1
kind: ConfigMap
metadata:
  name: demo-settings
data:
  LOG_LEVEL: info
---
# Source: demo/templates/deployment.yaml
apiVersion: apps/v1
kind: Deployment
metadata:
  name: demo
spec:
  replicas: 1
  selector:
    matchLabels:
      app: demo
  template:
    metadata:
      labels:
        app: demo
    spec:
      containers:
        - name: app
          image: nginx:1.27
          env:
            - name: API_TOKEN
              value: $(enc 'tok-3f9a-demo')
---
# Source: demo/templates/secret.yaml
apiVersion: v1
kind: Secret
metadata:
  name: demo-credentials
type: Opaque
data:
  db-password: $(enc 'hunter2')
stringData:
  config.yaml: $(enc 'user: admin
password: hunter2
')
YAML
