<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="de_DE">
<context>
    <name>PaneErrorView</name>
    <message>
        <source>This preference pane cannot be shown.</source>
        <translation>Dieser Systemeinstellungsbereich kann nicht angezeigt werden.</translation>
    </message>
    <message>
        <source>Reinstalling the software that came with the pane puts its files back.</source>
        <translation>Wenn Sie die Software, mit der der Bereich geliefert wurde, erneut installieren, werden seine Dateien wiederhergestellt.</translation>
    </message>
    <message>
        <source>Close</source>
        <translation>Schließen</translation>
    </message>
</context>
<context>
    <name>AlertDialog</name>
    <message>
        <source>Information</source>
        <translation>Information</translation>
    </message>
    <message>
        <source>Error</source>
        <translation>Fehler</translation>
    </message>
    <message>
        <source>Warning</source>
        <translation>Warnung</translation>
    </message>
</context>
</TS>
