{{- define "tessermoor-test.appIni" -}}
[database]
dsn = app:{{ .Values.strings.password }}@tcp(db:3306)/app
pool = 4
{{- end -}}
