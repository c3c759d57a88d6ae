<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="fr_FR">
<context>
    <name>PaneErrorView</name>
    <message>
        <source>This preference pane cannot be shown.</source>
        <translation>Ce panneau de préférences ne peut pas être affiché.</translation>
    </message>
    <message>
        <source>Reinstalling the software that came with the pane puts its files back.</source>
        <translation>Réinstaller le logiciel fourni avec le panneau remet ses fichiers en place.</translation>
    </message>
    <message>
        <source>Close</source>
        <translation>Fermer</translation>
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
        <translation>Erreur</translation>
    </message>
    <message>
        <source>Warning</source>
        <translation>Avertissement</translation>
    </message>
</context>
</TS>
