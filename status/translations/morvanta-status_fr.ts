<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="fr_FR">
<context>
    <name>StatusMenu</name>
    <message>
        <source>Open Preferences…</source>
        <translation>Ouvrir les préférences…</translation>
    </message>
    <message>
        <source>Hide Status Menu</source>
        <translation>Masquer le menu d’état</translation>
    </message>
</context>
</TS>
