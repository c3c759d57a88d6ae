<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="de_DE">
<context>
    <name>StatusMenu</name>
    <message>
        <source>Open Preferences…</source>
        <translation>Einstellungen öffnen …</translation>
    </message>
    <message>
        <source>Hide Status Menu</source>
        <translation>Statusmenü ausblenden</translation>
    </message>
</context>
</TS>
