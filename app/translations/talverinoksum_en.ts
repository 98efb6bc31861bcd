<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="en" sourcelanguage="zh_CN">
<context>
    <name>talverinoksum</name>
    <message>
        <source>刷新</source>
        <translation>Refresh</translation>
    </message>
    <message>
        <source>退出</source>
        <translation>Exit</translation>
    </message>
    <message>
        <source>设备列表：</source>
        <translation>Devices:</translation>
    </message>
    <message>
        <source>别名：</source>
        <translation>Alias:</translation>
    </message>
    <message>
        <source>DHCP：</source>
        <translation>DHCP:</translation>
    </message>
    <message>
        <source>设备IP：</source>
        <translation>Device IP:</translation>
    </message>
    <message>
        <source>子网掩码：</source>
        <translation>Netmask:</translation>
    </message>
    <message>
        <source>网关：</source>
        <translation>Gateway:</translation>
    </message>
    <message>
        <source>服务端口：</source>
        <translation>Service port:</translation>
    </message>
    <message>
        <source>写入配置</source>
        <translation>Write</translation>
    </message>
    <message>
        <source>重启设备</source>
        <translation>Reboot</translation>
    </message>
    <message>
        <source>擦除固件</source>
        <translation>Erase</translation>
    </message>
    <message>
        <source>写入文件</source>
        <translation>Write file</translation>
    </message>
    <message>
        <source>基本配置</source>
        <translation>Basic settings</translation>
    </message>
    <message>
        <source>其他配置</source>
        <translation>Other settings</translation>
    </message>
    <message>
        <source>设置密码</source>
        <translation>Set pwd</translation>
    </message>
    <message>
        <source>（再次输入）</source>
        <translation>(again)</translation>
    </message>
    <message>
        <source>其他操作</source>
        <translation>Other operations</translation>
    </message>
    <message>
        <source>驱动类型：</source>
        <translation>Driver type:</translation>
    </message>
    <message>
        <source>安装驱动</source>
        <translation>Install</translation>
    </message>
    <message>
        <source>可用端口：</source>
        <translation>Available ports:</translation>
    </message>
    <message>
        <source>已连接端口列表：</source>
        <translation>Attached ports:</translation>
    </message>
    <message>
        <source>搜索网卡：</source>
        <translation>Adapter:</translation>
    </message>
    <message>
        <source>密码：</source>
        <translation>Pwd:</translation>
    </message>
    <message>
        <source>操作结果：</source>
        <translation>Result:</translation>
    </message>
    <message>
        <source>禁用</source>
        <translation>Disabled</translation>
    </message>
    <message>
        <source>启用</source>
        <translation>Enabled</translation>
    </message>
    <message>
        <source>别名</source>
        <translation>Alias</translation>
    </message>
    <message>
        <source>版本</source>
        <translation>Version</translation>
    </message>
    <message>
        <source>速率</source>
        <translation>Speed</translation>
    </message>
    <message>
        <source>厂商</source>
        <translation>Vendor</translation>
    </message>
    <message>
        <source>产品</source>
        <translation>Product</translation>
    </message>
    <message>
        <source>未知</source>
        <translation>Unknown</translation>
    </message>
    <message>
        <source>低速</source>
        <translation>Low</translation>
    </message>
    <message>
        <source>全速</source>
        <translation>Full</translation>
    </message>
    <message>
        <source>高速</source>
        <translation>High</translation>
    </message>
    <message>
        <source>无</source>
        <translation>None</translation>
    </message>
    <message>
        <source>请选择设备</source>
        <translation>Please select a device</translation>
    </message>
    <message>
        <source>设备 %s 可用端口：</source>
        <translation>Ports of device %s:</translation>
    </message>
    <message>
        <source>操作成功</source>
        <translation>Operation succeeded</translation>
    </message>
    <message>
        <source>操作失败，可能密码错误</source>
        <translation>Operation failed, wrong password?</translation>
    </message>
    <message>
        <source>密码修改成功!</source>
        <translation>Password changed!</translation>
    </message>
    <message>
        <source>接受数据失败!</source>
        <translation>Receiving data failed!</translation>
    </message>
    <message>
        <source>写入失败</source>
        <translation>Write failed</translation>
    </message>
    <message>
        <source>写入完成</source>
        <translation>Write complete</translation>
    </message>
    <message>
        <source>已写入</source>
        <translation>Written</translation>
    </message>
    <message>
        <source>所选网卡无法接收广播，搜索不到设备</source>
        <translation>The chosen adapter cannot receive broadcasts: no device can be found</translation>
    </message>
    <message>
        <source>端口60000已被其他程序占用，收不到设备的应答</source>
        <translation>UDP port 60000 is held by another program: the devices&apos; answers cannot be received</translation>
    </message>
    <message>
        <source>正在写入文件，请稍后！</source>
        <translation>A file is being written, please wait!</translation>
    </message>
    <message>
        <source>已经处于写入文件当中，请稍后！</source>
        <translation>A file is already being written, please wait!</translation>
    </message>
    <message>
        <source>请先选中需要保存设置的设备！</source>
        <translation>Please select the device to configure first!</translation>
    </message>
    <message>
        <source>两次输入的密码不相同！</source>
        <translation>The two passwords differ!</translation>
    </message>
    <message>
        <source>密码长度不能超过15！</source>
        <translation>The password may not be longer than 15 characters!</translation>
    </message>
    <message>
        <source>操作失败！</source>
        <translation>Operation failed!</translation>
    </message>
    <message>
        <source>驱动已安装成功</source>
        <translation>The driver is installed.</translation>
    </message>
    <message>
        <source>文件超出闪存大小！</source>
        <translation>The file exceeds the flash size!</translation>
    </message>
    <message>
        <source>Windows 套接字初始化失败。</source>
        <translation>The socket library could not be started.</translation>
    </message>
    <message>
        <source>总是连接此设备</source>
        <translation>Always attach this device</translation>
    </message>
    <message>
        <source>总是连接此类设备（任意设备上）</source>
        <translation>Always attach this kind of device on any box</translation>
    </message>
    <message>
        <source>不再自动连接</source>
        <translation>Stop attaching automatically</translation>
    </message>
    <message>
        <source>无法启动自动连接规则助手。</source>
        <translation>The rules helper could not be started.</translation>
    </message>
    <message>
        <source>没有按时结束。</source>
        <translation>It did not finish in time.</translation>
    </message>
    <message>
        <source>自动连接</source>
        <translation>Auto-attach</translation>
    </message>
    <message>
        <source>已按规则连接 %s</source>
        <translation>Attached %s by rule</translation>
    </message>
    <message>
        <source>%s 已断开</source>
        <translation>Lost %s</translation>
    </message>
    <message>
        <source>已重新连接 %s</source>
        <translation>Attached %s again</translation>
    </message>
</context>
</TS>
